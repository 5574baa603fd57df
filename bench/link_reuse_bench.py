"""A later request to the same node, with and without link reuse, through
meshlark itself.

A private rnsd and a reference Nomad Network node serve the small page of
rns_link_interop_bench.py (about 1 KB). meshlark (attached to that rnsd, in a
private HOME) fetches it again and again through GET /raw/<node>/small.mu, the
route with the least work around the fetch. With the reuse_links setting off,
every fetch opens a link of its own and tears it down after the answer; with it
on, every fetch after the first rides the link kept for the node.

The two modes alternate round by round (the setting is switched through the
settings endpoint, and one fetch after each switch is not counted: it opens the
kept link, or lets the kept one idle out of use), so load from other work on the
machine falls on both alike. Per fetch we report:

  - the wall time of the HTTP request (the client is in this script);
  - meshlark's CPU time (user + system from /proc/<pid>/stat across the round,
    divided by the fetches of the round; the HTTP exchange and the page's
    plain-text answer are in both modes alike).

Run: python bench/link_reuse_bench.py [--build-dir DIR] [--rounds R] [--fetches N] [--json FILE]
with the interop venv (/work/main/.venv-test/bin/python).
"""

import argparse
import http.client
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "interop"))

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def fetch(port, path):
    began = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    if response.status != 200:
        raise SystemExit(f"{path}: {response.status} {body[:200]!r}")
    return time.perf_counter() - began


def set_reuse(port, on):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("POST", "/messages/settings", body=json.dumps({"reuse_links": on}),
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    if response.status != 200:
        raise SystemExit(f"setting reuse_links failed: {response.status} {body!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.environ.get("MESHLARK_BUILD_DIR", "/work/main/build"))
    parser.add_argument("--rounds", type=int, default=6, help="rounds of each mode, alternating")
    parser.add_argument("--fetches", type=int, default=100, help="fetches per round")
    parser.add_argument("--json", default=None, help="also write the measurements to this file")
    args = parser.parse_args()
    os.environ["MESHLARK_BUILD_DIR"] = str(pathlib.Path(args.build_dir).resolve())

    from conftest import Rnsd  # noqa: E402  (reads MESHLARK_BUILD_DIR)
    from link_fixtures import NomadnetNode, text_page  # noqa: E402
    from test_hostile import MeshlarkProgram  # noqa: E402

    root = pathlib.Path(tempfile.mkdtemp(prefix="link-reuse-bench-"))
    rnsd = Rnsd(root)
    rnsd.start()
    node = NomadnetNode(rnsd, root, {"small.mu": text_page(15, seed=31)})
    program = None
    try:
        node.start()
        program = MeshlarkProgram(rnsd, root)
        pid = program.proc.pid
        path = f"/raw/{node.destination}/small.mu"
        fetch(program.port, path)  # the path to the node, learned once for both modes
        results = {"own": {"wall": [], "cpu": []}, "kept": {"wall": [], "cpu": []}}
        for _ in range(args.rounds):
            for mode in ("own", "kept"):
                set_reuse(program.port, mode == "kept")
                fetch(program.port, path)  # opens the kept link, or is the first of its own
                before = cpu_seconds(pid)
                walls = [fetch(program.port, path) for _ in range(args.fetches)]
                spent = cpu_seconds(pid) - before
                results[mode]["wall"].extend(walls)
                results[mode]["cpu"].append(spent / args.fetches)
        print(f"{'mode':6} {'wall ms: min / median / max':>30} {'CPU ms/fetch: min / median / max':>34}")
        for mode, result in results.items():
            wall = [w * 1000 for w in result["wall"]]
            cpu = [c * 1000 for c in result["cpu"]]
            print(f"{mode:6} {min(wall):9.3f} {statistics.median(wall):9.3f} {max(wall):9.3f}"
                  f"   {min(cpu):9.3f} {statistics.median(cpu):9.3f} {max(cpu):9.3f}")
        if args.json:
            pathlib.Path(args.json).write_text(json.dumps(results))
    finally:
        if program:
            program.stop()
        node.stop()
        rnsd.stop()


if __name__ == "__main__":
    main()
