"""Announces between our stack and the reference stack, through a real rnsd,
and forged announces fed to our stack."""

import time

import RNS

from conftest import announce_packet, destination_of, hdlc_frame


def announce_of(probe_process, destination, app_data, timeout=30):
    return probe_process.wait_for(
        lambda l: l.get("event") == "announce" and l["destination"] == destination and l["app_data"] == app_data,
        timeout, f"handler call for {destination} with app data {app_data}")


def test_hears_and_validates_reference_announces(rnsd, probe):
    listener = probe.start("listen", "--aspect", "nomadnetwork.node", "--aspect", "lxmf.delivery", "--seconds", 60)
    listener.wait_for(lambda l: l.get("event") == "attached", 20, "attach")
    peer, ready = rnsd.serve_peer(node_name="Interop Node ü", lxmf_name="Interop Peer")
    try:
        for role, aspect in (("node", "nomadnetwork.node"), ("lxmf", "lxmf.delivery")):
            expected = ready[role]
            heard = announce_of(listener, expected["destination"], expected["app_data"])
            assert heard["aspect"] == aspect
            assert heard["identity"] == expected["identity"]
            assert heard["public_key"] == expected["public_key"]

        # LXMF delivery destinations announce a ratchet; it is parsed and kept.
        lxmf_dest = ready["lxmf"]["destination"]
        accepted = listener.wait_for(lambda l: l.get("event") == "announce_accepted" and l["destination"] == lxmf_dest
                                     and l["app_data"] == ready["lxmf"]["app_data"], 10, "accepted lxmf announce")
        assert accepted["ratchet"] is not None and len(accepted["ratchet"]) == 64

        # A fresh announce of the same destination is heard again. rnsd only
        # relays announces emitted in a later second than the one it holds.
        time.sleep(1.2)
        before = len([l for l in listener.events("announce") if l["destination"] == ready["node"]["destination"]])
        peer.send("announce")
        listener.wait_for(lambda l: len([x for x in listener.events("announce")
                                         if x["destination"] == ready["node"]["destination"]]) > before,
                          20, "second node announce")
    finally:
        peer.send("quit")
        peer.finish()
        assert listener.finish() == 0

    # Each handler saw only its own aspect.
    for line in listener.events("announce"):
        expected_aspect = "nomadnetwork.node" if line["destination"] == ready["node"]["destination"] else "lxmf.delivery"
        assert line["aspect"] == expected_aspect
    assert not listener.events("announce_rejected")


def test_rejects_forged_announces(fake_instance, fake_probe):
    """Frames a real rnsd would never relay, written straight onto our socket."""
    listener = fake_probe.start("listen", "--aspect", "nomadnetwork.node", "--seconds", 30)
    fake_instance.accept()
    honest, forger, tamperer = RNS.Identity(), RNS.Identity(), RNS.Identity()
    name = "nomadnetwork.node"
    transport_id = bytes(range(16))

    valid, valid_dest = announce_packet(honest, name, app_data=b"Honest Node", transport_id=transport_id, hops=1)
    bad_signature, bad_sig_dest = announce_packet(forger, name, app_data=b"Forged", corrupt_signature=True)
    altered, altered_dest = announce_packet(tamperer, name, app_data=b"Original",
                                            resign_app_data=b"Altered after signing")
    claimed = destination_of(honest, name)  # another identity's destination, signed by the forger
    mismatch, _ = announce_packet(forger, name, app_data=b"Impostor", destination=claimed)
    truncated = valid[:19 + 100]
    plain = bytes([0x09]) + valid[1:]  # announce flags with a PLAIN destination type

    for packet in (bad_signature, altered, mismatch, truncated, plain, valid, valid):
        fake_instance.send(packet)

    heard = listener.wait_for(lambda l: l.get("event") == "announce", 15, "the honest announce")
    assert heard["destination"] == valid_dest.hex()
    assert heard["identity"] == honest.hash.hex()
    assert heard["app_data"] == b"Honest Node".hex()
    listener.wait_for(lambda l: len(listener.events("announce_rejected")) >= 5, 15, "five rejections")
    time.sleep(0.5)
    assert listener.finish() == 0

    reasons = {}
    for line in listener.events("announce_rejected"):
        reasons.setdefault(line["destination"], []).append(line["reason"])
    assert reasons[bad_sig_dest.hex()] == ["bad signature"]
    assert reasons[altered_dest.hex()] == ["bad signature"]
    # The impostor and the truncated copy of the honest announce both name the honest destination.
    assert sorted(reasons[claimed.hex()]) == ["destination hash mismatch", "truncated"]
    assert sorted(sum(reasons.values(), [])) == sorted(
        ["bad signature", "bad signature", "destination hash mismatch", "truncated", "not a SINGLE destination"])
    # Only the honest announce reached the handler, once: its repeat is a duplicate.
    assert [l["destination"] for l in listener.events("announce")] == [valid_dest.hex()]
    assert listener.events("done")[0]["rejected"] == 5
    # Nothing forged became recallable: the impostor did not replace the honest key.
    accepted = listener.events("announce_accepted")
    assert [a["destination"] for a in accepted] == [valid_dest.hex()]


def test_forged_announces_through_rnsd_reach_no_handler(rnsd, probe):
    """The same forgeries injected by a second local client of a real rnsd: only the honest one arrives."""
    listener = probe.start("listen", "--seconds", 60)
    listener.wait_for(lambda l: l.get("event") == "attached", 20, "attach")
    honest, forger = RNS.Identity(), RNS.Identity()
    name = "nomadnetwork.node"
    bad_signature, bad_dest = announce_packet(forger, name, app_data=b"Forged", corrupt_signature=True)
    mismatch, claimed = announce_packet(forger, name, app_data=b"Impostor", destination=destination_of(honest, name))
    valid, valid_dest = announce_packet(honest, name, app_data=b"Honest Node")
    with rnsd.raw_client() as raw:
        for packet in (bad_signature, mismatch, valid):
            raw.sendall(hdlc_frame(packet))
        heard = listener.wait_for(lambda l: l.get("event") == "announce", 20, "the honest announce")
    assert heard["destination"] == valid_dest.hex()
    assert heard["app_data"] == b"Honest Node".hex()
    time.sleep(1)
    assert listener.finish() == 0
    seen = {l["destination"] for l in listener.lines if "destination" in l}
    assert bad_dest.hex() not in seen and claimed.hex() == valid_dest.hex()
    assert [l["app_data"] for l in listener.events("announce")] == [b"Honest Node".hex()]


def test_reference_hears_our_announce_and_finds_our_path(rnsd, probe, tmp_path):
    identity_file = tmp_path / "probe-identity"
    listener = rnsd.peer("listen", "--aspect", "nomadnetwork.node", "--seconds", 40)
    listener.wait_for(lambda l: l.get("event") == "listening", 30, "reference listener")
    ours = probe.start("announce", "--identity", identity_file, "--aspect", "nomadnetwork.node",
                       "--app-data", "Meshlark Probe", "--linger", 30)
    try:
        announced = ours.wait_for(lambda l: l.get("event") in ("announced", "announce_failed", "timeout"), 30,
                                  "our announce")
        assert announced["event"] == "announced"
        heard = listener.wait_for(lambda l: l.get("event") == "announce" and
                                  l["destination"] == announced["destination"] and
                                  l["app_data"] == b"Meshlark Probe".hex(), 20, "reference hearing our announce")
        assert heard["identity"] == announced["identity"]
        assert RNS.Identity.from_file(str(identity_file)).hash.hex() == announced["identity"]

        # A reference client that missed the announce finds the path and the app data.
        finder = rnsd.peer("path", "--destination", announced["destination"], "--timeout", 15)
        found = finder.wait_for(lambda l: l.get("event") in ("path", "timeout"), 30, "reference path lookup")
        finder.finish()
        assert found["event"] == "path"
        assert found["identity"] == announced["identity"]
        assert found["app_data"] == b"Meshlark Probe".hex()
    finally:
        ours.finish()
        listener.finish()
