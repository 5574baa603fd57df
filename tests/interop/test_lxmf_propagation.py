"""Propagated delivery through a reference propagation node (lxmd in
propagation mode, lxmf 1.2.1): our uploads with the propagation stamp the
node requires, to a recipient that is offline and syncs later; and our own
download of messages that wait for us."""

import time

from lxmf_peers import lxmd_node, lxmf_peer, lxmf_peer_binary, reference_client  # noqa: F401

TIMEOUT = 90


def test_we_send_through_the_node_to_an_offline_client_that_syncs_later(lxmf_peer, reference_client, lxmd_node,
                                                                        tmp_path):
    node = lxmd_node(stamp_cost=16)  # the reference's default cost
    ours, our_ready = lxmf_peer()
    identity, storage = tmp_path / "recipient.identity", tmp_path / "recipient"
    recipient, ready = reference_client(name="Offline", identity=identity, storage=storage)
    time.sleep(1.2)
    recipient.command(cmd="announce")
    recipient.event("announced", 10)
    time.sleep(2)
    recipient.command(cmd="quit")
    recipient.finish()

    ours.command(cmd="set_node", hash=node.destination)
    ours.event("node_set", 10)
    content = ("through the node " * 40).encode()
    ours.send_message("propagated", ready["destination"], content, b"Via node", "propagated")
    ours.event("delivered", TIMEOUT, "the node took the message", id="propagated")
    assert not ours.events("failed")

    recipient, again = reference_client(name="Offline", identity=identity, storage=storage)
    assert again["destination"] == ready["destination"]
    recipient.command(cmd="set_node", hash=node.destination)
    recipient.event("node_set", 10)
    recipient.command(cmd="sync")
    got = recipient.event("message", TIMEOUT, "the synced message")
    assert got["content"] == content.hex()
    assert got["title"] == b"Via node".hex()
    assert got["source"] == our_ready["destination"]
    assert got["method"] == 3  # PROPAGATED
    sync = recipient.event("sync", TIMEOUT)
    assert sync["state"] == 7 and sync["messages"] == 1


def test_we_download_what_waits_for_us_at_the_node(lxmf_peer, reference_client, lxmd_node, tmp_path):
    node = lxmd_node(stamp_cost=13)  # the lowest a node takes; keeps the reference sender quick
    ours, our_ready = lxmf_peer()
    sender, sender_ready = reference_client(name="Sender")
    time.sleep(1.2)
    ours.command(cmd="announce")
    ours.event("announced", 10)
    sender.command(cmd="set_node", hash=node.destination)
    sender.event("node_set", 10)
    contents = [b"first waiting message", ("second, longer " * 50).encode()]
    for i, content in enumerate(contents):
        sender.send_message(f"p{i}", our_ready["destination"], content, f"T{i}".encode(), "propagated")
    for i in range(len(contents)):
        outcome = sender.wait_for(lambda l: l.get("event") in ("delivered", "failed") and l.get("id") == f"p{i}", 240,
                                  f"the node's answer to p{i}")
        assert outcome["event"] == "delivered", outcome

    ours.command(cmd="set_node", hash=node.destination)
    ours.event("node_set", 10)
    ours.command(cmd="sync")
    sync = ours.event("sync", TIMEOUT)
    assert sync["state"] == "complete", sync
    assert sync["messages"] == len(contents)
    for i, content in enumerate(contents):
        got = ours.wait_for(lambda l: l.get("event") == "message" and l["content"] == content.hex(), 10, f"p{i}")
        assert got["title"] == f"T{i}".encode().hex()
        assert got["source"] == sender_ready["destination"]
        assert got["validated"] is True

    # The node deleted them once we confirmed: a second download finds nothing.
    ours.command(cmd="sync")
    again = ours.wait_for(lambda l: l.get("event") == "sync" and l is not sync, TIMEOUT, "second sync")
    assert again["state"] == "complete" and again["messages"] == 0
    assert len(ours.events("message")) == len(contents)
