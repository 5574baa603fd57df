"""Collecting messages from a reference propagation node (lxmd, lxmf 1.2.1)
with the running program: the node's announce is listed in the settings
panel's picker, a message a reference client sent PROPAGATED to meshlark's
address before meshlark asked is collected by POST /messages/sync and stored
once, and a second sync stores nothing new."""

import json
import re
import time

from lxmf_peers import lxmd_node, reference_client  # noqa: F401
from test_hostile import MeshlarkProgram
from conftest import wait_until

TIMEOUT = 120



def listed(program):
    status, body, _ = program.get("/api/messages")
    assert status == 200, body
    return json.loads(body)


def synced(program, previous_end=None):
    """POST /messages/sync, then the sync object once that download has ended."""
    status, body, _ = program.post("/messages/sync", {})
    assert status == 200, body
    reply = json.loads(body)
    assert reply["ok"] is True and reply["sync"]["state"] in ("path", "connecting", "receiving", "done"), reply

    def ended():
        sync = listed(program)["sync"]
        if sync["state"] in ("done", "failed") and sync["last_sync"] != previous_end:
            return sync
        return None

    return wait_until(ended, TIMEOUT, "the download to end")


def test_a_message_waiting_at_the_node_is_collected_once(rnsd, lxmd_node, reference_client, tmp_path):
    # Automatic syncing off: the message is collected only when asked.
    program = MeshlarkProgram(rnsd, tmp_path, settings={"sync_interval_minutes": 0})
    try:
        status, body, _ = program.post("/messages/sync", {})
        assert status == 400 and "No propagation node is set" in json.loads(body)["error"]

        node = lxmd_node(stamp_cost=13, announce=True)  # the lowest cost a node takes
        # The node's announce is listed in the picker, with what it says of
        # itself. (An announce lxmd makes while its propagation is still
        # starting says it does not accept messages yet; the next one does.)
        def picker():
            page = program.get("/messages")[1]
            if 'id="pn-picker-list"' not in page:
                return None
            listing = page[page.index('id="pn-picker-list"'):]
            return listing if node.destination in listing and "accepts messages" in listing else None

        listing = wait_until(picker, 90, "the node's announce in the settings panel")
        assert "stamp cost 13" in listing

        status, body, _ = program.post("/messages/settings", {"propagation_node": node.destination})
        assert status == 200, body
        address = re.search(r"LXMF address: ([0-9a-f]{32})", program.log()).group(1)

        sender, _ = reference_client(name="Sender")
        time.sleep(1.2)  # rnsd relays only announces emitted in a later second than our registration
        assert program.post("/messages/announce", {})[0] == 200
        sender.command(cmd="set_node", hash=node.destination)
        sender.event("node_set", 10)
        content = b"waiting at the node for meshlark"
        sender.send_message("held", address, content, b"Held", "propagated")
        outcome = sender.wait_for(lambda l: l.get("event") in ("delivered", "failed", "send_error")
                                  and l.get("id") == "held", 240, "the node's answer")
        assert outcome["event"] == "delivered", outcome
        assert listed(program)["count"] == 0, "nothing arrives before meshlark asks"

        first = synced(program)
        assert first["state"] == "done", first
        assert first["received"] == 1 and first["error"] is None, first
        messages = listed(program)["messages"]
        assert [m["content"] for m in messages] == [content.decode()]
        assert messages[0]["title"] == "Held" and messages[0]["direction"] == "inbound"

        second = synced(program, first["last_sync"])
        assert second["state"] == "done", second
        assert second["received"] == 0, second
        assert listed(program)["count"] == 1, "a second sync stores nothing new"
    finally:
        program.stop()
