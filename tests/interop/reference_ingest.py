"""Reference side of bench/rns_announce_bench.cpp: a reference client attached
to the bench's stand-in shared instance, counting the announces its handler
receives. Prints "ready" once attached and "done" when `--expect` announces
have reached the handler. Not a test; the bench starts it."""

import argparse
import os
import sys
import threading
import time

import RNS


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--expect", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=600)
    args = parser.parse_args()

    RNS.Reticulum(configdir=args.config, loglevel=RNS.LOG_ERROR)
    lock = threading.Lock()
    finished = threading.Event()
    count = [0]

    class Counter:
        aspect_filter = "nomadnetwork.node"

        def received_announce(self, destination_hash, announced_identity, app_data):
            with lock:
                count[0] += 1
                if count[0] == args.expect:
                    finished.set()

    RNS.Transport.register_announce_handler(Counter())
    print("ready", flush=True)
    cpu_before = time.process_time()
    finished.wait(args.timeout)
    # CPU seconds the whole process spent meanwhile: its rate on a loaded machine.
    print("done", count[0], f"{time.process_time() - cpu_before:.6f}", flush=True)
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
