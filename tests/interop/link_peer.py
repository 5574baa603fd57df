"""The reference stack as a link client, for the link tests and benchmarks.
Attached to the test's rnsd, it links to a destination and reports in JSON
lines on stdout:

  client   links to --destination (a nomadnetwork.node), optionally identifies,
           makes the requests given (--request PATH, repeatable), an /echo
           request with --echo-size bytes of data, sends --packet with a receipt,
           and accepts resources the destination pushes (--accept-resources);
           --repeat N does it all N times, each over a new link.
"""

import argparse
import hashlib
import json
import os
import resource as rusage
import sys
import threading
import time

import RNS
import RNS.vendor.umsgpack as umsgpack


def emit(**fields):
    fields["t"] = time.monotonic()
    print(json.dumps(fields), flush=True)


def describe(value):
    if isinstance(value, (bytes, bytearray)):
        return {"kind": "bytes", "size": len(value), "sha256": hashlib.sha256(value).hexdigest(),
                "text": value.decode("utf-8", "replace") if len(value) <= 4096 else None}
    if isinstance(value, str):
        return {"kind": "text", "size": len(value), "text": value}
    if value is None:
        return {"kind": "nothing"}
    return {"kind": "other", "text": repr(value)}


def one_session(args, destination_hash, identity):
    destination = RNS.Destination(RNS.Identity.recall(destination_hash), RNS.Destination.OUT,
                                  RNS.Destination.SINGLE, "nomadnetwork", "node")
    established = threading.Event()
    closed = threading.Event()
    began = time.monotonic()
    link = RNS.Link(destination, established_callback=lambda l: established.set(),
                    closed_callback=lambda l: closed.set())
    if args.accept_resources:
        resources_done = threading.Event()

        def concluded(resource):
            data = resource.data.read() if hasattr(resource.data, "read") else resource.data
            emit(event="resource", status=resource.status, size=len(data or b""),
                 sha256=hashlib.sha256(data or b"").hexdigest(),
                 metadata=repr(resource.metadata) if resource.metadata is not None else None)
            resources_done.set()

        link.set_resource_strategy(RNS.Link.ACCEPT_ALL)
        link.set_resource_concluded_callback(concluded)
    if not established.wait(args.timeout):
        emit(event="link_failed", closed=closed.is_set())
        return False
    emit(event="linked", seconds=time.monotonic() - began, rtt=link.rtt, mtu=link.mtu,
         link_id=link.link_id.hex())
    if identity:
        link.identify(identity)
        time.sleep(0.2)

    ok = True
    requests = [(path, None) for path in args.request]
    if args.echo_size:
        requests.append(("/echo", os.urandom(args.echo_size)))
    for path, data in requests:
        done = threading.Event()
        outcome = {}

        def response(receipt, outcome=outcome, done=done):
            outcome["response"] = receipt.response
            done.set()

        def failed(receipt, outcome=outcome, done=done):
            outcome["failed"] = True
            done.set()

        sent = time.monotonic()
        link.request(path, data=data, response_callback=response, failed_callback=failed, timeout=args.timeout)
        if not done.wait(args.timeout + 15) or "failed" in outcome:
            emit(event="request_failed", path=path, seconds=time.monotonic() - sent)
            ok = False
            continue
        line = describe(outcome["response"])
        if data is not None:
            line["echoed"] = outcome["response"] == data
        emit(event="response", path=path, seconds=time.monotonic() - sent, **line)

    if args.packet:
        # The reference gives a link packet's receipt only rtt * 6 before it
        # fails it, and the longer timeout can be set only after sending; on a
        # busy machine that can lapse first. A few attempts keep the check on
        # the proof itself.
        proven = False
        for attempt in range(3):
            delivered = threading.Event()
            receipt = RNS.Packet(link, args.packet.encode()).send()
            receipt.set_timeout(10)
            receipt.set_delivery_callback(lambda r: delivered.set())
            # The proof may beat the callback's registration; the status tells then.
            delivered.wait(12 if receipt.status != RNS.PacketReceipt.FAILED else 0.5)
            proven = delivered.is_set() or receipt.status == RNS.PacketReceipt.DELIVERED
            if proven:
                break
        emit(event="packet_delivered" if proven else "packet_failed", attempts=attempt + 1)

    if args.accept_resources:
        if not resources_done.wait(args.timeout + 30):
            emit(event="resource_missing")
            ok = False
    link.teardown()
    return ok


def client(args):
    RNS.Reticulum(configdir=args.config, loglevel=RNS.LOG_WARNING)
    destination_hash = bytes.fromhex(args.destination)
    identity = RNS.Identity.from_file(args.identify) if args.identify else None
    began = time.monotonic()
    if not RNS.Transport.has_path(destination_hash):
        RNS.Transport.request_path(destination_hash)
        while not RNS.Transport.has_path(destination_hash):
            if time.monotonic() - began > 20:
                emit(event="no_path")
                return 1
            time.sleep(0.05)
    emit(event="path", seconds=time.monotonic() - began)
    failures = 0
    for _ in range(args.repeat):
        if not one_session(args, destination_hash, identity):
            failures += 1
    usage = rusage.getrusage(rusage.RUSAGE_SELF)
    emit(event="done", failures=failures, cpu={"user": usage.ru_utime, "system": usage.ru_stime})
    return 0 if failures == 0 else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    sub = parser.add_subparsers(dest="role", required=True)
    p = sub.add_parser("client")
    p.add_argument("--destination", required=True)
    p.add_argument("--request", action="append", default=[])
    p.add_argument("--echo-size", type=int, default=0)
    p.add_argument("--packet")
    p.add_argument("--accept-resources", action="store_true")
    p.add_argument("--identify", help="identity file to identify with")
    p.add_argument("--timeout", type=float, default=15)
    p.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    result = client(args)
    sys.stdout.flush()
    os._exit(result or 0)


if __name__ == "__main__":
    main()
