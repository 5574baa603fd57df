"""A display name changed in the settings panel goes out with the next
announce, without a restart, and a reference LXMF client reads it from the
announce's app data."""

import re

from lxmf_peers import reference_client  # noqa: F401
from test_hostile import MeshlarkProgram


def heard_as(peer, address, name, what):
    """Waits for the peer to hear `address` announce itself as `name`."""
    return peer.wait_for(lambda line: line.get("event") == "heard" and line.get("destination") == address
                         and line.get("name") == name, 30, what)


def test_a_renamed_display_name_reaches_a_reference_peer_with_the_next_announce(rnsd, reference_client, tmp_path):
    peer, _ = reference_client(name="Listener")
    program = MeshlarkProgram(rnsd, tmp_path, args=("--name", "First Name"))
    try:
        address = re.search(r"LXMF address: ([0-9a-f]{32})", program.log()).group(1)
        status, body, _ = program.post("/messages/announce", {})
        assert status == 200, body
        heard_as(peer, address, "First Name", "the name from the command line")

        status, body, _ = program.post("/messages/settings", {"display_name": "  Second Name "})
        assert status == 200, body
        status, body, _ = program.post("/messages/announce", {})
        assert status == 200, body
        heard_as(peer, address, "Second Name", "the new name in the next announce")
    finally:
        program.stop()
