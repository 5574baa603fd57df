"""Our LXMF router against a reference LXMF client (lxmf 1.2.1) through a
real rnsd: announces, messages both ways by every direct method, stamps,
and the failure of a message to a peer that never answers."""

import time

from lxmf_peers import lxmf_peer, lxmf_peer_binary, reference_client  # noqa: F401

TIMEOUT = 60


def introduce(ours, reference):
    """Both sides announce and each learns the other's identity."""
    ours.command(cmd="announce")
    ours.event("announced", 10)
    reference.command(cmd="announce")
    reference.event("announced", 10)


def test_reference_hears_our_display_name(lxmf_peer, reference_client):
    reference, _ = reference_client()
    ours, ready = lxmf_peer(name="Meshlark Ünïcode")
    time.sleep(1.2)  # rnsd relays only announces emitted in a later second than our registration
    ours.command(cmd="announce")
    heard = reference.event("heard", 30, destination=ready["destination"])
    assert heard["name"] == "Meshlark Ünïcode"
    assert heard["stamp_cost"] is None
    # [name, no stamp cost, [compression]] exactly as the reference announces it
    assert heard["app_data"] == "93c4" + f"{len('Meshlark Ünïcode'.encode()):02x}" + \
        "Meshlark Ünïcode".encode().hex() + "c09100"


def test_reference_messages_reach_us_once_with_their_fields(lxmf_peer, reference_client):
    ours, our_ready = lxmf_peer()
    reference, ref_ready = reference_client()
    time.sleep(1.2)
    introduce(ours, reference)
    cases = [
        ("short", b"Hi", b"A short message", "direct"),
        ("resource", b"Long", ("long message " * 200).encode(), "direct"),
        ("binary", b"\xff\xfebytes", b"\x00\x80\xc3(\xfe not UTF-8", "direct"),
        ("untitled", b"", b"no title at all", "direct"),
        ("opportunistic", b"Opp", b"one packet", "opportunistic"),
    ]
    for label, title, content, method in cases:
        reference.send_message(label, our_ready["destination"], content, title, method)
        got = ours.wait_for(lambda l: l.get("event") == "message" and l["content"] == content.hex(), TIMEOUT,
                            f"message {label}")
        assert got["title"] == title.hex(), label
        assert got["source"] == ref_ready["destination"], label
        assert got["validated"] is True, label
        assert got["has_source"] is True, label
        assert abs(got["timestamp"] - time.time()) < 120, label
        assert len(got["hash"]) == 64, label
        reference.event("delivered", TIMEOUT, f"reference sees {label} delivered", id=label)
    time.sleep(2)
    messages = ours.events("message")
    assert len(messages) == len(cases), "each message is delivered once"
    assert len({m["hash"] for m in messages}) == len(cases)


def test_our_messages_reach_the_reference_and_its_proof_reaches_us(lxmf_peer, reference_client):
    ours, our_ready = lxmf_peer(name="Sender")
    reference, ref_ready = reference_client()
    time.sleep(1.2)
    introduce(ours, reference)
    cases = [
        ("packet", b"Hello", b"over a link in one packet", "direct"),
        ("resource", b"Big", bytes(range(256)) * 30, "direct"),
        ("opportunistic", b"", b"a single encrypted packet", "opportunistic"),
    ]
    for label, title, content, method in cases:
        ours.send_message(label, ref_ready["destination"], content, title, method)
        got = reference.wait_for(lambda l: l.get("event") == "message" and l["content"] == content.hex(), TIMEOUT,
                                 f"reference receives {label}")
        delivered = ours.event("delivered", TIMEOUT, f"our delivery callback for {label}", id=label)
        assert got["title"] == title.hex(), label
        assert got["source"] == our_ready["destination"], label
        assert got["validated"] is True, label
        assert delivered["t"] >= got["t"] - 0.5, f"{label}: delivered only after the reference had it"
        assert not ours.events("failed")


def test_we_stamp_messages_for_a_recipient_that_asks(lxmf_peer, reference_client):
    ours, _ = lxmf_peer()
    reference, ref_ready = reference_client(stamp_cost=8, enforce_stamps=True)
    time.sleep(1.2)
    introduce(ours, reference)
    ours.event("announced", 10)
    ours.send_message("stamped", ref_ready["destination"], b"worth a stamp", b"", "direct")
    got = reference.wait_for(lambda l: l.get("event") == "message" and l["content"] == b"worth a stamp".hex(),
                             TIMEOUT, "stamped message accepted")
    assert got["stamp_checked"] is True
    assert got["stamp_valid"] is True
    assert got["stamp_value"] >= 8
    ours.event("delivered", TIMEOUT, id="stamped")


def test_a_ticket_from_the_recipient_replaces_proof_of_work(lxmf_peer, reference_client):
    ours, our_ready = lxmf_peer()
    reference, ref_ready = reference_client(stamp_cost=30, enforce_stamps=True)  # far too dear to compute here
    time.sleep(1.2)
    introduce(ours, reference)
    reference.command(cmd="send", id="with ticket", to=our_ready["destination"], content_hex=b"take this".hex(),
                      title_hex="", method="direct", include_ticket=True)
    ours.wait_for(lambda l: l.get("event") == "message" and l["content"] == b"take this".hex(), TIMEOUT, "ticket")
    reference.event("delivered", TIMEOUT, id="with ticket")
    ours.send_message("reply", ref_ready["destination"], b"thanks for the ticket", b"", "direct")
    got = reference.wait_for(lambda l: l.get("event") == "message" and l["content"] == b"thanks for the ticket".hex(),
                             TIMEOUT, "reply stamped with the ticket")
    assert got["stamp_valid"] is True
    assert got["stamp_value"] == 0x100  # the value the reference records for a ticket stamp
    ours.event("delivered", TIMEOUT, id="reply")


def test_a_message_to_a_peer_that_never_answers_fails_in_time(lxmf_peer, reference_client):
    ours, _ = lxmf_peer()
    reference, ref_ready = reference_client()
    time.sleep(1.2)
    introduce(ours, reference)
    # Wait until we know it, then take it away for good.
    ours.send_message("first", ref_ready["destination"], b"still here", b"", "direct")
    ours.event("delivered", TIMEOUT, id="first")
    reference.command(cmd="quit")
    reference.finish()
    time.sleep(1)
    ours.send_message("lost", ref_ready["destination"], b"nobody listens", b"", "direct")
    sending = ours.event("sending", 20, id="lost")
    failed = ours.event("failed", 150, "failed callback", id="lost")
    elapsed = failed["t"] - sending["t"]
    # The reference gives up after its 5th attempt: four link attempts 10 s apart (plus
    # link establishment timeouts), so between about 30 s and 2 minutes.
    assert 25 < elapsed < 130, elapsed
    assert not ours.events("delivered") or all(e["id"] != "lost" for e in ours.events("delivered"))
