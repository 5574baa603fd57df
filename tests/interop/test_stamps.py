"""Stamps held against the reference lxmf's own rule, both ways.

Our rule runs in lxmf-stamps (our stamp code behind a command line); the
reference's runs in this process (LXMF.LXStamper). Message stamps use the
3000-round workblock over a message id, propagation stamps the 1000-round
workblock over a transient id, and a propagation node checks a whole
uploaded entry (data, then its stamp).

The live paths are covered elsewhere: a reference recipient that announces a
stamp cost accepts our stamped messages (test_lxmf_messages.py) and a
reference lxmd accepts our propagated uploads (test_lxmf_propagation.py).
"""

import json
import os
import subprocess

import pytest
import RNS
from LXMF import LXStamper

from conftest import BUILD_DIR

KINDS = {
    "message": LXStamper.WORKBLOCK_EXPAND_ROUNDS,
    "propagation": LXStamper.WORKBLOCK_EXPAND_ROUNDS_PN,
}
COST = 8


@pytest.fixture(scope="module")
def ours():
    path = BUILD_DIR / "bin" / "lxmf-stamps"
    if not path.exists():
        pytest.fail(f"lxmf-stamps is not built at {path}: ninja -C {BUILD_DIR} lxmf-stamps")

    def run(*args):
        result = subprocess.run([str(path), *[str(a) for a in args]], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    return run


def reference_stamp(material, rounds, cost=COST):
    stamp, value = LXStamper.generate_stamp(material, cost, expand_rounds=rounds)
    assert stamp is not None
    return stamp, value


def tampered_until_rejected(stamp, is_valid):
    """The stamp with one bit flipped, the first flip the reference rejects."""
    for bit in range(len(stamp) * 8):
        changed = bytearray(stamp)
        changed[bit // 8] ^= 0x80 >> (bit % 8)
        if not is_valid(bytes(changed)):
            return bytes(changed)
    raise AssertionError("every single-bit change still meets the cost")


@pytest.mark.parametrize("kind", KINDS)
def test_our_check_agrees_with_reference_stamps_and_their_tampered_copies(ours, kind):
    rounds = KINDS[kind]
    material = RNS.Identity.full_hash(os.urandom(64))
    workblock = LXStamper.stamp_workblock(material, expand_rounds=rounds)
    stamp, value = reference_stamp(material, rounds)

    verdict = ours("check", "--material", material.hex(), "--rounds", rounds, "--cost", COST, "--stamp", stamp.hex())
    assert verdict == {"valid": True, "value": value}
    above = ours("check", "--material", material.hex(), "--rounds", rounds, "--cost", value + 1,
                 "--stamp", stamp.hex())
    assert above["valid"] is LXStamper.stamp_valid(stamp, value + 1, workblock) is False

    bad = tampered_until_rejected(stamp, lambda s: LXStamper.stamp_valid(s, COST, workblock))
    verdict = ours("check", "--material", material.hex(), "--rounds", rounds, "--cost", COST, "--stamp", bad.hex())
    assert verdict == {"valid": False, "value": LXStamper.stamp_value(workblock, bad)}

    # A stamp for another material is worthless here (the reference agrees).
    other = RNS.Identity.full_hash(material)
    verdict = ours("check", "--material", other.hex(), "--rounds", rounds, "--cost", COST, "--stamp", stamp.hex())
    other_workblock = LXStamper.stamp_workblock(other, expand_rounds=rounds)
    assert verdict["valid"] is LXStamper.stamp_valid(stamp, COST, other_workblock)
    assert verdict["value"] == LXStamper.stamp_value(other_workblock, stamp)


@pytest.mark.parametrize("kind", KINDS)
def test_the_reference_accepts_our_stamps(ours, kind):
    rounds = KINDS[kind]
    material = RNS.Identity.full_hash(os.urandom(64))
    made = ours("generate", "--material", material.hex(), "--rounds", rounds, "--cost", 10)
    stamp = bytes.fromhex(made["stamp"])
    workblock = LXStamper.stamp_workblock(material, expand_rounds=rounds)
    assert len(stamp) == LXStamper.STAMP_SIZE
    assert LXStamper.stamp_valid(stamp, 10, workblock)
    assert LXStamper.stamp_value(workblock, stamp) == made["value"] >= 10


def upload_entry(size=200):
    """destination hash || ciphertext, as a sender uploads it before the stamp."""
    return os.urandom(16 + size)


def test_propagation_entries_are_judged_as_the_reference_node_does(ours):
    data = upload_entry()
    transient_id = RNS.Identity.full_hash(data)
    stamp, value = reference_stamp(transient_id, LXStamper.WORKBLOCK_EXPAND_ROUNDS_PN)
    entry = data + stamp

    ref_id, ref_data, ref_value, ref_stamp = LXStamper.validate_pn_stamp(entry, COST)
    assert (ref_id, ref_data, ref_stamp) == (transient_id, data, stamp)
    assert ours("entry", "--entry", entry.hex(), "--cost", COST) == {
        "valid": True, "transient_id": transient_id.hex(), "value": ref_value}

    # Our own stamp on a fresh entry passes the reference node's check.
    data2 = upload_entry(400)
    made = ours("generate", "--material", RNS.Identity.full_hash(data2).hex(),
                "--rounds", LXStamper.WORKBLOCK_EXPAND_ROUNDS_PN, "--cost", 10)
    checked = LXStamper.validate_pn_stamp(data2 + bytes.fromhex(made["stamp"]), 10)
    assert checked[0] == RNS.Identity.full_hash(data2) and checked[2] == made["value"]

    workblock = LXStamper.stamp_workblock(transient_id, expand_rounds=LXStamper.WORKBLOCK_EXPAND_ROUNDS_PN)
    bad_stamp = tampered_until_rejected(stamp, lambda s: LXStamper.stamp_valid(s, COST, workblock))
    changed_data = bytearray(data)
    changed_data[40] ^= 0x01
    rejected = {
        "stamp changed": data + bad_stamp,
        "message changed": bytes(changed_data) + stamp,
        "no longer than overhead and stamp": os.urandom(112 + 32),
    }
    for name, bad in rejected.items():
        reference = LXStamper.validate_pn_stamp(bad, COST)
        ours_verdict = ours("entry", "--entry", bad.hex(), "--cost", COST)
        assert ours_verdict["valid"] is (reference[0] is not None), name
        if name != "message changed":  # a changed message may meet cost 8 by chance; both must agree, checked above
            assert ours_verdict["valid"] is False, name
