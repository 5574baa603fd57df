"""What meshlark remembers of the mesh across a restart. A reference LXMF client announces to a
running meshlark and goes offline; meshlark stops. The next run attaches to a fresh shared
instance that has never heard the client (so no path request can bring its key back), with a
reference propagation node: a propagated message to the client goes to the node at once, because
the client's identity was remembered, and the client, once back, collects it from the node."""

import json
import re
import sys
import time

from conftest import Rnsd, wait_until
from lxmf_peers import REFERENCE_CLIENT, Driven, Lxmd, reference_client, wait_for_path  # noqa: F401
from test_hostile import MeshlarkProgram

TIMEOUT = 90



def outbound(program):
    status, body, _ = program.get("/api/messages")
    assert status == 200, body
    return [m for m in json.loads(body)["messages"] if m.get("direction") == "outbound"]


def test_a_peer_heard_in_an_earlier_run_gets_a_propagated_message_at_once(rnsd, reference_client, tmp_path):
    identity, storage = tmp_path / "recipient.identity", tmp_path / "recipient"
    first = MeshlarkProgram(rnsd, tmp_path)
    try:
        recipient, ready = reference_client(name="Away Peer", identity=identity, storage=storage)
        address = ready["destination"]
        time.sleep(1.2)  # rnsd relays only announces emitted in a later second than the registration
        status, body, _ = first.post("/messages/announce", {})
        assert status == 200, body
        recipient.command(cmd="announce")
        recipient.event("announced", 10)
        wait_until(lambda: address in first.get("/messages/compose")[1], 30, "the peer in the picker")
        recipient.command(cmd="quit")
        recipient.finish()
    finally:
        first.stop()  # Ctrl+C: what changed since the last write is written now

    data = first.home / ".meshlark"
    known = json.loads((data / "known_destinations.json").read_text())
    assert address in [entry["destination"] for entry in known]
    assert address in [entry["hash"] for entry in json.loads((data / "peers.json").read_text())]
    assert (data / "known_destinations.json").stat().st_mode & 0o777 == 0o600

    # The next run, on a shared instance that never heard the peer.
    other = Rnsd(tmp_path / "second-instance")
    other.start()
    node = second = recipient = None
    try:
        node = Lxmd(other, tmp_path, 13)  # the lowest cost a node takes: our stamp is quick
        wait_for_path(other, node.destination)
        settings = json.loads((data / "settings.json").read_text()) if (data / "settings.json").exists() else {}
        settings["propagation_node"] = node.destination
        (data / "settings.json").write_text(json.dumps(settings))
        second = MeshlarkProgram(other, tmp_path)

        compose = second.get("/messages/compose")[1]
        heard_before = compose[compose.find("Heard before"):]
        assert "Heard before" in compose and address in heard_before, "the peer is offered under Heard before"

        status, body, _ = second.post("/messages/send", {"to": address, "title": "While away",
                                                         "content": "kept for you at the node",
                                                         "method": "propagated"})
        assert status == 200, body
        sent = wait_until(lambda: [m for m in outbound(second) if m["state"] in ("sent", "failed")], TIMEOUT,
                          "an answer from the propagation node")
        assert sent[0]["state"] == "sent", sent

        # The peer comes back, on this instance, and collects it from the node.
        recipient = Driven([sys.executable, REFERENCE_CLIENT, "--config", other.config_dir, "--storage", storage,
                            "--identity", identity, "--name", "Away Peer"], env=other.env, stdin=True,
                           log_path=tmp_path / "recipient-again.log")
        again = recipient.event("ready", 30)
        assert again["destination"] == address
        recipient.command(cmd="set_node", hash=node.destination)
        recipient.event("node_set", 10)
        seen = []
        # A client just attached may not have the node's path yet (state 0xf0, no path): sync again.
        got = None
        for _ in range(3):
            recipient.command(cmd="sync")
            line = recipient.wait_for(lambda l: l.get("event") == "message" or
                                      (l.get("event") == "sync" and all(l is not s for s in seen)), TIMEOUT,
                                      "the message kept at the node")
            if line["event"] == "message":
                got = line
                break
            seen.append(line)
        assert got, f"no message after {len(seen)} syncs: {seen}"
        assert bytes.fromhex(got["content"]) == b"kept for you at the node"
        assert re.fullmatch(r"[0-9a-f]{32}", got["source"])
    finally:
        if recipient and recipient.proc.poll() is None:
            recipient.command(cmd="quit")
            recipient.finish()
        if second:
            second.stop()
        if node:
            node.stop()
        other.stop()
