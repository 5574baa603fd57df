"""Prints the known-answer messages of message_test.cpp, packed by the
reference lxmf (run with the interop venv's python). Identities A and B are
the private keys 0x00..0x3f and 0x40..0x7f."""

import json

import RNS
import LXMF

A = RNS.Identity.from_bytes(bytes(range(0, 64)))
B = RNS.Identity.from_bytes(bytes(range(64, 128)))


def message(title, content, fields=None, timestamp=1700000000.5, ticket=None):
    # OUT destinations: creating IN ones needs a running transport, and
    # signing needs only the private key.
    src = RNS.Destination(A, RNS.Destination.OUT, RNS.Destination.SINGLE, "lxmf", "delivery")
    dst = RNS.Destination(B, RNS.Destination.OUT, RNS.Destination.SINGLE, "lxmf", "delivery")
    m = LXMF.LXMessage(dst, src, content, title, fields=fields, desired_method=LXMF.LXMessage.DIRECT)
    m.timestamp = timestamp
    if ticket:
        m.outbound_ticket = ticket
        m.defer_stamp = False
    m.pack()
    return {"packed": m.packed.hex(), "id": m.hash.hex(), "stamp": m.stamp.hex() if m.stamp else None}


cases = {
    "basic": message("Hi", "Hello"),
    "no_title_binary_content": message(b"", b"\xff\xfe\x00raw\x80", timestamp=1712345678.25),
    "rich_fields_ticket_stamp": message(
        "Fields", "with a ticket stamp",
        fields={0x0F: 1, 0x30: bytes([0xAB]) * 32, 0xFE: "text \u00e9", 0x100: [-1, -200, 70000, 1.5, True, None,
                                                                             {b"k": b"v"}, 2**40, -2**40]},
        ticket=bytes(range(16))),
    "long_content": message("L" * 40, "x" * 1000, timestamp=1700000123.0),
}
print(json.dumps(cases, indent=1))
