"""Announce app data as the reference reads it, against the running program:
a peer whose announce carries bytes after its MessagePack array (a newer
version's addition) keeps its name, as it does for the reference."""

import re
import time

import LXMF
import RNS.vendor.umsgpack as msgpack

from lxmf_peers import reference_client  # noqa: F401
from test_hostile import MeshlarkProgram
from conftest import wait_until



def test_app_data_with_trailing_bytes_yields_the_name(rnsd, reference_client, tmp_path):
    # The peer first, so that meshlark hears none of its announces but the
    # one below (a reference client announces its delivery destination as it
    # registers it).
    peer, ready = reference_client(name="Trailing Peer")
    time.sleep(1.5)
    program = MeshlarkProgram(rnsd, tmp_path)
    try:
        entry = re.compile(r'<span class="peer-name">([^<]*)</span><span class="peer-hash">' +
                           ready["destination"][:20])

        def listed():
            status, html, _ = program.get("/messages/compose")
            assert status == 200
            return entry.search(html)
        assert not listed(), "meshlark has not heard the peer yet"

        app_data = bytes.fromhex(ready["app_data"]) + msgpack.packb({"added later": True})
        assert LXMF.display_name_from_app_data(app_data) == "Trailing Peer", "the reference reads the name"
        peer.command(cmd="announce_app_data", app_data_hex=app_data.hex())
        peer.event("announced", 10)

        wait_until(listed, 30, "the peer in the compose view's picker")
        assert listed().group(1) == "Trailing Peer"
    finally:
        program.stop()
