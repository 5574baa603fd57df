"""The reference lxmf's stamp generation, timed, for the side-by-side figures.

Propagation stamp at cost 16: LXMF.LXStamper.generate_stamp over a fresh
transient id with the 1000-round workblock, exactly as the reference router
makes one before an upload (workblock, then its search on every core).
Bounded: --pn-runs runs (default 3), and the search rate of each run is
recorded so the expected time per stamp (workblock + 2^16 / rate) can be
given beside the measured median.

Destination stamp at value 25: rns 1.5.7 has no destination stamps, so the
anchor is the reference's own search (LXStamper.job_linux, every core) over
an unexpanded 90-byte material at cost 25, which is the same work. A full
run takes minutes, so it is cancelled after --dest-seconds and the expected
time is extrapolated from its attempts per second: 2^25 / rate.

Run with the interop venv: .venv-test/bin/python bench/stamp_reference.py [--json FILE]
"""

import argparse
import json
import os
import statistics
import threading
import time

import RNS
from LXMF import LXStamper


def propagation(runs, cost):
    totals, rates, workblocks = [], [], []
    for _ in range(runs):
        transient_id = RNS.Identity.full_hash(os.urandom(64))
        start = time.perf_counter()
        workblock = LXStamper.stamp_workblock(transient_id, expand_rounds=LXStamper.WORKBLOCK_EXPAND_ROUNDS_PN)
        built = time.perf_counter()
        stamp, rounds = LXStamper.job_linux(cost, workblock, transient_id)
        end = time.perf_counter()
        assert stamp is not None and LXStamper.stamp_valid(stamp, cost, workblock)
        totals.append(end - start)
        workblocks.append(built - start)
        rates.append(rounds / (end - built))
    rate = statistics.median(rates)
    return {"runs": totals, "workblock_seconds": statistics.median(workblocks), "attempts_per_second": rate,
            "expected_seconds": statistics.median(workblocks) + 2 ** cost / rate}


def destination(seconds, cost):
    material = os.urandom(16 + 64 + 10)
    job_id = RNS.Identity.full_hash(material)
    outcome = {}

    def search():
        outcome["result"] = LXStamper.job_linux(cost, material, job_id)

    start = time.perf_counter()
    worker = threading.Thread(target=search)
    worker.start()
    worker.join(seconds)
    stopped = time.perf_counter()
    if worker.is_alive():
        # job_linux registers its job once its workers run; cancel it then.
        while job_id not in LXStamper.active_jobs and worker.is_alive():
            time.sleep(0.01)
        LXStamper.cancel_work(job_id)
        worker.join()
    stamp, rounds = outcome["result"]
    elapsed = stopped - start if stamp is None else time.perf_counter() - start
    rate = rounds / elapsed
    return {"finished": stamp is not None, "seconds_run": elapsed, "attempts": rounds,
            "attempts_per_second": rate, "expected_seconds": 2 ** cost / rate}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pn-runs", type=int, default=3)
    parser.add_argument("--pn-cost", type=int, default=16)
    parser.add_argument("--dest-seconds", type=float, default=20.0)
    parser.add_argument("--dest-value", type=int, default=25)
    parser.add_argument("--json", default=None)
    args = parser.parse_args()
    RNS.loglevel = RNS.LOG_WARNING
    report = {"propagation": propagation(args.pn_runs, args.pn_cost),
              "destination": destination(args.dest_seconds, args.dest_value)}
    p, d = report["propagation"], report["destination"]
    print(f"reference propagation stamp, cost {args.pn_cost}: runs {', '.join(f'{t:.1f}' for t in p['runs'])} s, "
          f"median {statistics.median(p['runs']):.1f} s; {p['attempts_per_second']:.0f} attempts/s, "
          f"expected {p['expected_seconds']:.1f} s")
    print(f"reference destination stamp, value {args.dest_value}: {d['attempts_per_second']:.0f} attempts/s over "
          f"{d['seconds_run']:.1f} s, expected {d['expected_seconds']:.0f} s per stamp "
          f"({'finished' if d['finished'] else 'extrapolated'})")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f)


if __name__ == "__main__":
    main()
