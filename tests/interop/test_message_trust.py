"""Whom a message is from, against the running program and reference LXMF
clients through a real rnsd: a message forged in a friend's name never
appears (and does not keep the genuine one with its id out), and a message
from a sender nobody has heard of shows as unverified until the sender
announces and its signature checks out."""

import json
import re
import time

from lxmf_peers import reference_client  # noqa: F401
from test_hostile import MeshlarkProgram
from conftest import wait_until

TIMEOUT = 60



def own_address(program):
    found = re.search(r"LXMF address: ([0-9a-f]{32})", program.log())
    assert found, program.log()
    return found.group(1)


def messages(program):
    status, body, _ = program.get("/api/messages")
    assert status == 200
    return json.loads(body)["messages"]


def announce_ourselves(program):
    time.sleep(1.2)  # rnsd relays only announces emitted in a later second than the registration
    status, body, _ = program.post("/messages/announce", {})
    assert status == 200, body


def test_a_message_forged_in_a_friends_name_never_appears(rnsd, reference_client, tmp_path):
    program = MeshlarkProgram(rnsd, tmp_path, args=("--verbose",))
    try:
        ours = own_address(program)
        friend, ready = reference_client(name="Friend")
        announce_ourselves(program)
        friend.command(cmd="announce")
        friend.event("announced", 10)
        wait_until(lambda: ready["destination"] in program.get("/messages/compose")[1], 30,
                   "the friend's announce reaching meshlark")

        # The friend's next message, forged ahead of it: the same source, the
        # same payload and so the same message id, but another key's signature.
        at = time.time()
        content = b"please send the keys to the new address"
        friend.command(cmd="forge", id="forged", to=ours, content_hex=content.hex(), title_hex="", timestamp=at)
        forged = friend.event("forged", TIMEOUT)
        dropped_line = "dropped: its signature is not the sender's"

        def stored():
            return [m for m in messages(program) if m.get("content") == content.decode()]
        wait_until(lambda: dropped_line in program.log() or stored(), 30, "the forgery reaching meshlark")
        time.sleep(1)
        assert stored() == [], "the forged message is shown"
        assert content.decode() not in program.get("/messages")[1]
        assert dropped_line in program.log()

        friend.command(cmd="send", id="genuine", to=ours, content_hex=content.hex(), title_hex="", method="direct",
                       timestamp=at)
        friend.event("delivered", TIMEOUT, "the genuine message delivered", id="genuine")
        got = stored()
        assert len(got) == 1, got
        assert got[0]["id"] == forged["hash"], "the genuine message, with the id the forgery claimed"
        assert got[0]["source_hash"] == ready["destination"]
        assert got[0].get("verified", True) is True, "from a known sender: no mark (a record without it is verified)"
        assert "unverified sender" not in program.get("/messages")[1]
    finally:
        program.stop()


def test_a_message_from_an_unknown_sender_is_unverified_until_the_sender_announces(rnsd, reference_client, tmp_path):
    # The stranger first: a reference client announces its delivery
    # destination as it registers it, and meshlark must not hear that.
    stranger, ready = reference_client(name="Stranger")
    time.sleep(1.5)
    program = MeshlarkProgram(rnsd, tmp_path, args=("--verbose",), settings={"save_messages": True})
    try:
        ours = own_address(program)
        assert ready["destination"] not in program.get("/messages/compose")[1], "meshlark has not heard the stranger"
        announce_ourselves(program)
        content = b"you do not know me yet"
        stranger.send_message("hello", ours, content, b"Hello", "opportunistic")
        stranger.event("delivered", TIMEOUT, "the stranger's message delivered", id="hello")

        got = wait_until(lambda: [m for m in messages(program) if m.get("content") == content.decode()], 10,
                         "the message in the store")
        assert len(got) == 1
        assert got[0].get("verified") is False, got[0]
        assert got[0]["source_hash"] == ready["destination"]
        page = program.get("/messages")[1]
        assert page.count("unverified sender</span>") == 1, page

        time.sleep(1.2)
        stranger.command(cmd="announce")
        stranger.event("announced", 10)
        verified = wait_until(
            lambda: [m for m in messages(program) if m.get("content") == content.decode() and m["verified"] is True],
            30, "the message verified after the announce")
        assert verified[0]["source_name"] == "Stranger", "the name came with the announce"
        assert "signature" not in verified[0] and "signed_part" not in verified[0]
        page = program.get("/messages")[1]
        assert "unverified sender</span>" not in page
        assert content.decode() in page
        saved = program.home / ".meshlark" / "messages.json"
        wait_until(lambda: [m for m in json.loads(saved.read_text())
                            if m.get("content") == content.decode() and m.get("verified") is True],
                   10, "the verified record in messages.json")
    finally:
        program.stop()
