"""Path requests from our stack: answered by a real rnsd, and re-sent after a re-attach."""

import RNS

from conftest import announce_packet, destination_of

PATH_REQUEST_DESTINATION = bytes.fromhex("6b9f66014d9853faab220fba47d02761")


def test_gets_path_to_destination_whose_announce_it_missed(rnsd, probe):
    peer, ready = rnsd.serve_peer(node_name="Missed Node", lxmf_name="Missed Peer")
    try:
        peer.wait_for(lambda l: l.get("event") == "announced", 20, "peer announce")
        for role in ("node", "lxmf"):
            expected = ready[role]
            code, lines = probe.run("path", "--destination", expected["destination"], "--timeout", 15)
            assert code == 0, lines
            path = [l for l in lines if l.get("event") == "path"][0]
            assert path["identity"] == expected["identity"]
            assert path["app_data"] == expected["app_data"]
            # The answer came as a path response, which reaches no announce handler.
            assert any(l.get("event") == "announce_accepted" and l["path_response"] for l in lines)
    finally:
        peer.send("quit")
        peer.finish()


def test_unknown_destination_times_out(rnsd, probe):
    code, lines = probe.run("path", "--destination", "00112233445566778899aabbccddeeff", "--timeout", 3)
    assert code == 1
    assert [l["event"] for l in lines if l["event"] in ("path", "timeout")] == ["timeout"]


def is_path_request_for(destination):
    def check(frame):
        return (frame[0] == 0x08 and frame[2:18] == PATH_REQUEST_DESTINATION and frame[18] == 0x00
                and frame[19:35] == destination and len(frame) == 19 + 32)
    return check


def test_pending_path_is_requested_again_after_reattach(fake_instance, fake_probe):
    owner = RNS.Identity()
    name = "nomadnetwork.node"
    destination = destination_of(owner, name)
    finder = fake_probe.start("path", "--destination", destination.hex(), "--timeout", 40)

    fake_instance.accept()
    first = fake_instance.read_until(is_path_request_for(destination))
    fake_instance.drop_client()  # the shared instance restarts before answering

    fake_instance.accept()
    again = fake_instance.read_until(is_path_request_for(destination))
    assert again[35:] != first[35:], "a re-sent request carries a fresh tag"

    transport_id = bytes.fromhex("aa" * 16)
    response, _ = announce_packet(owner, name, app_data=b"Late Node", context=0x0B, transport_id=transport_id, hops=2)
    fake_instance.send(response)
    found = finder.wait_for(lambda l: l.get("event") in ("path", "timeout"), 20, "path")
    assert finder.finish() == 0
    assert found["event"] == "path"
    assert found["hops"] == 2
    assert found["identity"] == owner.hash.hex()
    assert found["app_data"] == b"Late Node".hex()
    # The stack reports its own shutdown as a last detach.
    assert [l["event"] for l in finder.lines if l["event"] in ("attached", "detached")][:3] == \
        ["attached", "detached", "attached"]
