"""A reference LXMF client (lxmf 1.2.1 on rns 1.5.7) for the LXMF interop
tests, attached to the test's rnsd. JSON lines out, JSON lines in.

Commands:  {"cmd": "announce"}
           {"cmd": "announce_app_data", "app_data_hex": HEX}   announces with these app data instead
           {"cmd": "send", "id": ..., "to": HEX, "title_hex": HEX, "content_hex": HEX,
            "method": "direct" | "opportunistic" | "propagated", "include_ticket": bool,
            "timestamp": seconds (optional: the message's own time)}
           {"cmd": "forge", "id": ..., "to": HEX, "title_hex": HEX, "content_hex": HEX, "timestamp": seconds}
               the message "send" would make with that timestamp (so the same message id), signed
               by a throwaway key instead of ours, sent as one opportunistic packet
           {"cmd": "set_node", "hash": HEX}     {"cmd": "sync"}     {"cmd": "quit"}
Events:    ready, heard (lxmf.delivery announces with name and stamp cost),
           message, delivered, failed, send_error, forged, sync
"""

import argparse
import json
import os
import sys
import threading
import time

import RNS
import LXMF
import LXMF.LXStamper

# In a process with threads (this one reads stdin on one), the reference's
# forked stamp workers hang on this platform and no propagation stamp ever
# comes; its single-process generator makes the same stamps, just on one core.
LXMF.LXStamper.job_linux = LXMF.LXStamper.job_simple

lock = threading.Lock()


def emit(**fields):
    with lock:
        print(json.dumps(fields), flush=True)


class DeliveryAnnounces:
    def __init__(self):
        self.aspect_filter = "lxmf.delivery"
        self.receive_path_responses = True

    def received_announce(self, destination_hash, announced_identity, app_data):
        emit(event="heard", destination=destination_hash.hex(),
             name=LXMF.display_name_from_app_data(app_data),
             stamp_cost=LXMF.stamp_cost_from_app_data(app_data),
             app_data=app_data.hex() if app_data else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--storage", required=True)
    parser.add_argument("--identity", required=True)
    parser.add_argument("--name", default="Reference Peer")
    parser.add_argument("--stamp-cost", type=int, default=None)
    parser.add_argument("--enforce-stamps", action="store_true")
    parser.add_argument("--delivery-limit", type=float, default=None, help="largest accepted message, KB")
    parser.add_argument("--debug", action="store_true", help="the reference's debug log on stderr")
    args = parser.parse_args()

    # The log goes to stderr (the test's log file); stdout carries the JSON lines.
    RNS.Reticulum(configdir=args.config, loglevel=RNS.LOG_DEBUG if args.debug else RNS.LOG_WARNING,
                  logdest=lambda line: print(line, file=sys.stderr, flush=True))
    if os.path.isfile(args.identity):
        identity = RNS.Identity.from_file(args.identity)
    else:
        identity = RNS.Identity()
        identity.to_file(args.identity)
    router = LXMF.LXMRouter(identity=RNS.Identity(), storagepath=args.storage,
                            enforce_stamps=args.enforce_stamps, delivery_limit=args.delivery_limit)
    delivery = router.register_delivery_identity(identity, display_name=args.name, stamp_cost=args.stamp_cost)
    RNS.Transport.register_announce_handler(DeliveryAnnounces())

    def received(message):
        emit(event="message", source=message.source_hash.hex(),
             title=message.title.hex() if isinstance(message.title, bytes) else message.title,
             content=message.content.hex() if isinstance(message.content, bytes) else message.content,
             timestamp=message.timestamp, hash=message.hash.hex(), validated=message.signature_validated,
             method=message.method, stamp_valid=message.stamp_valid, stamp_checked=message.stamp_checked,
             stamp_value=message.stamp_value, fields=repr(message.fields), t=time.time())

    router.register_delivery_callback(received)
    emit(event="ready", destination=delivery.hash.hex(), identity=identity.hash.hex(),
         public_key=identity.get_public_key().hex(), app_data=router.get_announce_app_data(delivery.hash).hex())

    methods = {"direct": LXMF.LXMessage.DIRECT, "opportunistic": LXMF.LXMessage.OPPORTUNISTIC,
               "propagated": LXMF.LXMessage.PROPAGATED}

    def recipient_destination(command):
        to = bytes.fromhex(command["to"])
        if not RNS.Identity.recall(to):
            RNS.Transport.request_path(to)
            deadline = time.time() + 15
            while not RNS.Identity.recall(to) and time.time() < deadline:
                time.sleep(0.1)
        recipient = RNS.Identity.recall(to)
        if not recipient:
            return None
        return RNS.Destination(recipient, RNS.Destination.OUT, RNS.Destination.SINGLE, "lxmf", "delivery")

    def send(command):
        label = command.get("id")
        try:
            destination = recipient_destination(command)
            if not destination:
                emit(event="send_error", id=label, error="identity unknown")
                return
            message = LXMF.LXMessage(destination, delivery, bytes.fromhex(command.get("content_hex", "")),
                                     bytes.fromhex(command.get("title_hex", "")),
                                     desired_method=methods[command.get("method", "direct")],
                                     include_ticket=command.get("include_ticket", False))
            if command.get("timestamp") is not None:
                message.timestamp = command["timestamp"]
            message.register_delivery_callback(
                lambda m: emit(event="delivered", id=label, state=m.state, t=time.time()))
            message.register_failed_callback(lambda m: emit(event="failed", id=label, state=m.state, t=time.time()))
            emit(event="sending", id=label, t=time.time())
            router.handle_outbound(message)
        except Exception as e:
            emit(event="send_error", id=label, error=str(e))

    def forge(command):
        label = command.get("id")
        try:
            destination = recipient_destination(command)
            if not destination:
                emit(event="send_error", id=label, error="identity unknown")
                return
            message = LXMF.LXMessage(destination, delivery, bytes.fromhex(command.get("content_hex", "")),
                                     bytes.fromhex(command.get("title_hex", "")),
                                     desired_method=LXMF.LXMessage.OPPORTUNISTIC)
            message.timestamp = command["timestamp"]
            message.pack()
            # packed = destination 16 || source 16 || signature 64 || payload; the
            # signature covers destination || source || payload || message id.
            addresses, payload = message.packed[:32], message.packed[96:]
            wrong = RNS.Identity().sign(addresses + payload + message.hash)
            RNS.Packet(destination, message.packed[16:32] + wrong + payload).send()
            emit(event="forged", id=label, hash=message.hash.hex(), t=time.time())
        except Exception as e:
            emit(event="send_error", id=label, error=str(e))

    def sync():
        router.request_messages_from_propagation_node(identity)
        deadline = time.time() + 90
        while time.time() < deadline:
            state = router.propagation_transfer_state
            if state == LXMF.LXMRouter.PR_COMPLETE or state >= LXMF.LXMRouter.PR_NO_PATH:
                emit(event="sync", state=state, messages=router.propagation_transfer_last_result)
                return
            time.sleep(0.1)
        emit(event="sync", state="timeout")

    for line in sys.stdin:
        try:
            command = json.loads(line)
        except ValueError:
            continue
        cmd = command.get("cmd")
        if cmd == "quit":
            break
        elif cmd == "announce":
            router.announce(delivery.hash)
            emit(event="announced")
        elif cmd == "announce_app_data":
            delivery.announce(app_data=bytes.fromhex(command["app_data_hex"]))
            emit(event="announced")
        elif cmd == "send":
            threading.Thread(target=send, args=(command,), daemon=True).start()
        elif cmd == "forge":
            threading.Thread(target=forge, args=(command,), daemon=True).start()
        elif cmd == "set_node":
            router.set_outbound_propagation_node(bytes.fromhex(command["hash"]))
            emit(event="node_set")
        elif cmd == "sync":
            threading.Thread(target=sync, daemon=True).start()

    router.exit_handler()
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
