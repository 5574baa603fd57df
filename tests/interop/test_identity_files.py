"""Identity files are byte-compatible between our stack and the reference."""

import sys

from conftest import JsonProcess, PEER_SCRIPT

FIXED_PRIVATE_KEY = bytes.fromhex(
    "f8953ffaf607627e615603ff1530c82c434cf87c07179dd7689ea776f30b964c"
    "fb7ba6164af00c5111a45e69e57d885e1285f8dbfe3a21e95ae17cf676b0f8b7")


def reference_identity(action, path):
    process = JsonProcess([sys.executable, PEER_SCRIPT, "identity", action, path])
    line = process.wait_for(lambda l: l.get("event") in ("identity", "unreadable"), 30, "reference identity")
    process.finish()
    return line


def our_identity(probe_binary, action, path):
    process = JsonProcess([probe_binary, "identity", action, path])
    line = process.wait_for(lambda l: l.get("event") == "identity", 10, "our identity")
    assert process.finish() == 0
    return line


def test_reference_file_loads_in_our_stack(probe_binary, tmp_path):
    path = tmp_path / "reference-identity"
    written = reference_identity("new", path)
    read = our_identity(probe_binary, "show", path)
    assert (read["hash"], read["public_key"]) == (written["hash"], written["public_key"])


def test_our_file_loads_in_the_reference(probe_binary, tmp_path):
    path = tmp_path / "our-identity"
    written = our_identity(probe_binary, "new", path)
    assert path.stat().st_size == 64
    read = reference_identity("show", path)
    assert (read["hash"], read["public_key"]) == (written["hash"], written["public_key"])


def test_fixed_key_file_reads_the_same_in_both(probe_binary, tmp_path):
    path = tmp_path / "fixed"
    path.write_bytes(FIXED_PRIVATE_KEY)
    ours = our_identity(probe_binary, "show", path)
    reference = reference_identity("show", path)
    assert ours["hash"] == reference["hash"] == "650b5d76b6bec0390d1f8cfca5bd33f9"
    assert ours["public_key"] == reference["public_key"]
