"""The anchor of the start-up figures: a minimal client on the reference stack
doing what Meshlark does before its ready line (a Reticulum instance attached
to the shared instance, an LXMF router, a delivery identity registered, two
announce handlers), then printing "ready" and idling.

    python bench/reference_startup.py --config DIR --storage DIR
"""

import argparse
import time

import RNS
import LXMF


class AnnounceHandler:
    def __init__(self, aspect_filter):
        self.aspect_filter = aspect_filter
        self.heard = 0

    def received_announce(self, destination_hash, announced_identity, app_data):
        self.heard += 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--storage", required=True)
    args = parser.parse_args()
    RNS.Reticulum(configdir=args.config, loglevel=RNS.LOG_WARNING)
    RNS.Transport.register_announce_handler(AnnounceHandler("nomadnetwork.node"))
    RNS.Transport.register_announce_handler(AnnounceHandler("lxmf.delivery"))
    router = LXMF.LXMRouter(storagepath=args.storage)
    router.register_delivery_identity(RNS.Identity(), display_name="Bench")
    print("ready", flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
