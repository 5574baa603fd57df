"""A reference-stack peer for the interop tests, attached to the test's rnsd.

Runs one role per process (the reference allows one Reticulum instance per
process) and reports in JSON lines on stdout:

  serve      owns a nomadnetwork.node and an lxmf.delivery destination with
             known app data, announces both at start and again on each
             "announce" line read from stdin; the node serves one page,
             /page/index.mu, and reports each link made to it
             ("link_established"); ends on "quit" or EOF
  listen     prints every announce heard for an aspect
  path       requests a path and prints what it learned
  identity   writes a fresh identity file, or reads one
"""

import argparse
import json
import sys
import threading
import time

import RNS


def emit(**fields):
    print(json.dumps(fields), flush=True)


def hexor(value):
    return value.hex() if value is not None else None


def start(config):
    return RNS.Reticulum(configdir=config, loglevel=RNS.LOG_WARNING)


def serve(args):
    import LXMF

    start(args.config)
    node_identity = RNS.Identity.from_file(args.node_identity) if args.node_identity else RNS.Identity()
    node = RNS.Destination(node_identity, RNS.Destination.IN, RNS.Destination.SINGLE, "nomadnetwork", "node")
    node_app_data = args.node_name.encode("utf-8")
    node.set_link_established_callback(lambda link: emit(event="link_established", link_id=link.link_id.hex()))
    page = f">{args.node_name}\nServed by the reference peer.\n".encode("utf-8")

    def serve_page(path, data, request_id, link_id, remote_identity, requested_at):
        return page

    node.register_request_handler("/page/index.mu", response_generator=serve_page, allow=RNS.Destination.ALLOW_ALL)

    router = LXMF.LXMRouter(identity=RNS.Identity(), storagepath=args.storage)
    lxmf_identity = RNS.Identity()
    delivery = router.register_delivery_identity(lxmf_identity, display_name=args.lxmf_name)
    lxmf_app_data = router.get_announce_app_data(delivery.hash)

    def announce_all():
        node.announce(app_data=node_app_data)
        router.announce(delivery.hash)
        emit(event="announced")

    emit(event="ready",
         node={"destination": node.hash.hex(), "identity": node_identity.hash.hex(),
               "public_key": node_identity.get_public_key().hex(), "app_data": node_app_data.hex()},
         lxmf={"destination": delivery.hash.hex(), "identity": lxmf_identity.hash.hex(),
               "public_key": lxmf_identity.get_public_key().hex(), "app_data": lxmf_app_data.hex()})
    # The reference registers each destination with rnsd 0.25 s after creating
    # it; an announce within the same emission second would not replace that
    # registration in rnsd's path table, so wait for the next second.
    time.sleep(1.5)
    if not args.quiet:
        announce_all()
    for line in sys.stdin:
        command = line.strip()
        if command == "announce":
            announce_all()
        elif command == "quit":
            break


class Handler:
    def __init__(self, aspect):
        self.aspect_filter = aspect
        self.receive_path_responses = False

    def received_announce(self, destination_hash, announced_identity, app_data):
        emit(event="announce", destination=destination_hash.hex(),
             identity=announced_identity.hash.hex() if announced_identity else None,
             app_data=hexor(app_data))


def listen(args):
    start(args.config)
    RNS.Transport.register_announce_handler(Handler(args.aspect))
    emit(event="listening")
    time.sleep(args.seconds)
    emit(event="done")


def path(args):
    start(args.config)
    destination = bytes.fromhex(args.destination)
    began = time.time()
    RNS.Transport.request_path(destination)
    while not RNS.Transport.has_path(destination):
        if time.time() - began > args.timeout:
            emit(event="timeout")
            return 1
        time.sleep(0.05)
    identity = RNS.Identity.recall(destination)
    emit(event="path", destination=args.destination, hops=RNS.Transport.hops_to(destination),
         identity=identity.hash.hex() if identity else None,
         app_data=hexor(RNS.Identity.recall_app_data(destination)))
    return 0


def identity(args):
    if args.action == "new":
        ident = RNS.Identity()
        ident.to_file(args.file)
    else:
        ident = RNS.Identity.from_file(args.file)
        if ident is None:
            emit(event="unreadable")
            return 1
    emit(event="identity", hash=ident.hash.hex(), public_key=ident.get_public_key().hex())
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config")
    sub = parser.add_subparsers(dest="role", required=True)
    p = sub.add_parser("serve")
    p.add_argument("--node-name", default="Interop Node")
    p.add_argument("--lxmf-name", default="Interop Peer")
    p.add_argument("--node-identity")
    p.add_argument("--storage", required=True)
    p.add_argument("--quiet", action="store_true", help="do not announce at start")
    p = sub.add_parser("listen")
    p.add_argument("--aspect", required=True)
    p.add_argument("--seconds", type=float, default=10)
    p = sub.add_parser("path")
    p.add_argument("--destination", required=True)
    p.add_argument("--timeout", type=float, default=15)
    p = sub.add_parser("identity")
    p.add_argument("action", choices=["new", "show"])
    p.add_argument("file")
    args = parser.parse_args()
    result = {"serve": serve, "listen": listen, "path": path, "identity": identity}[args.role](args)
    sys.stdout.flush()
    # The reference keeps non-daemon threads; leave without waiting for them.
    import os
    os._exit(result or 0)


if __name__ == "__main__":
    main()
