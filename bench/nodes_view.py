"""The nodes view on a busy mesh, for one or more builds side by side: /nodes with 1,000 nodes heard
(requests a second and p99 under wrk, /about beside it as the ceiling on the same machine), the
same with ?all=1, and how much one view of 5,000 nodes adds to the settled RSS of the stand-in
program. Run after building meshlark-standin:

    python3 bench/nodes_view.py --build-dir build [--build-dir /work/main/build-dev] [--rounds 5]

Each build is measured in turn, round by round, so that load from other work on the machine falls
on both alike."""

import argparse
import json
import pathlib
import statistics
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from run_all import rss_kb, standin, stop, wrk  # noqa: E402


def settled_rss_mb(pid, seconds=2.0):
    time.sleep(seconds)
    return rss_kb(pid) / 1024


def rates(build, root, rounds, seconds, tag):
    proc, port = standin(build, root, 1000, 0, f"http-{tag}")
    out = {}
    try:
        for route in ("/about", "/nodes", "/nodes?all=1"):
            body = urllib.request.urlopen(f"http://127.0.0.1:{port}{route}", timeout=30).read()
            out[route] = {"bytes": len(body), "rate": [], "p99": []}
        for _ in range(rounds):
            for route in out:
                rate, p99 = wrk(f"http://127.0.0.1:{port}{route}", seconds)
                out[route]["rate"].append(rate)
                out[route]["p99"].append(p99)
    finally:
        stop(proc)
    return out


def view_memory(build, root, repeat, tag, route):
    """RSS of the stand-in holding 5,000 nodes, settled, then settled again after one view of `route`."""
    result = {"before": [], "after": [], "rows": []}
    for i in range(repeat):
        proc, port = standin(build, root, 5000, 0, f"rss-{tag}-{i}")
        try:
            result["before"].append(settled_rss_mb(proc.pid))
            body = urllib.request.urlopen(f"http://127.0.0.1:{port}{route}", timeout=60).read().decode()
            result["rows"].append(body.count('class="visit-btn"'))
            result["after"].append(settled_rss_mb(proc.pid))
        finally:
            stop(proc)
    return result


def summary(values):
    return f"{min(values):,.1f} / **{statistics.median(values):,.1f}** / {max(values):,.1f} (n={len(values)})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    root = pathlib.Path(tempfile.mkdtemp(prefix="meshlark-nodes-bench-"))
    results = {}
    for n, build in enumerate(args.build_dir):
        build = pathlib.Path(build).resolve()
        results[str(build)] = {"http": rates(build, root, args.rounds, args.seconds, f"b{n}")}
    for n, build in enumerate(args.build_dir):
        build = pathlib.Path(build).resolve()
        # A build without the row limit lists every node on /nodes; one with it, on /nodes?all=1.
        results[str(build)]["memory"] = {
            route: view_memory(build, root, args.repeat, f"b{n}-{k}", route)
            for k, route in enumerate(("/nodes", "/nodes?all=1"))}
    for build, r in results.items():
        print(f"## {build}")
        for route, figures in r["http"].items():
            print(f"{route} ({figures['bytes']:,} bytes): {summary(figures['rate'])} req/s; "
                  f"p99 {summary(figures['p99'])} ms")
        for route, m in r["memory"].items():
            added = [after - before for before, after in zip(m["before"], m["after"])]
            print(f"one view of {route} ({m['rows']} rows) with 5,000 nodes: RSS {summary(m['before'])} MB -> "
                  f"{summary(m['after'])} MB, added {summary(added)} MB")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
