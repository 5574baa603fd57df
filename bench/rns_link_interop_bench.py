"""Page fetches over loopback, ours against the reference client, in one run.

A private rnsd and a reference Nomad Network node serve three pages (1 KB,
~600 KB of text, 10 MB incompressible). Our rns-link and the reference
client (tests/interop/link_peer.py) each fetch every page, each fetch over a
new link (with --same-link, ours also with every fetch after the first over
the first one's link, kept open), and we report per fetch:

  - link establishment time and fetch (request to full response) time;
  - the client's CPU time per fetch: (CPU of N+1 fetches - CPU of 1 fetch) / N,
    so process start-up (Python's imports, our stack's start) cancels out;
  - for the 10 MB page, the transfer rate in MB/s.

Then 10 MB the other way: our stack pushes a resource to the reference
client (rate as our sender measures it, from start to the receiver's proof).

Run: python bench/rns_link_interop_bench.py [--build-dir DIR] [--repeat N] [--mtu M]
        [--pages small.mu,page100k.mu] [--no-push] [--json FILE]
with the interop venv (/work/main/.venv-test/bin/python).
"""

import argparse
import json
import os
import pathlib
import statistics
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "interop"))

from conftest import Rnsd  # noqa: E402
from link_fixtures import LinkTool, NomadnetNode, events, pattern_bytes, run_reference_client, text_page  # noqa: E402

PAGES = {
    "small.mu": text_page(15, seed=31),
    "page100k.mu": text_page(2_000, seed=34),
    "large.mu": text_page(12_000, seed=32),
    "huge.mu": pattern_bytes(10_000_000, seed=33),
}


def measure_ours(tool, destination, page, repeat, mtu, same_link=False):
    def run(n):
        extra = ("--same-link",) if same_link else ()
        code, lines = tool.run("fetch", "--destination", destination, "--path", f"/page/{page}",
                               "--repeat", n, "--timeout", 60, "--wait", 300, *extra, mtu=mtu, timeout=1200)
        if code != 0:
            raise SystemExit(f"our fetch of {page} failed: {lines}")
        return lines

    one = run(1)
    many = run(repeat + 1)
    cpu = lambda lines: sum(events(lines, "done")[0]["cpu"].values())  # noqa: E731
    return {
        "establish": [line["seconds"] for line in events(many, "link_established")],
        "fetch": [line["seconds"] for line in events(many, "response")],
        "cpu": (cpu(many) - cpu(one)) / repeat,
    }


def measure_reference(rnsd, destination, page, repeat):
    def run(n):
        code, lines = run_reference_client(rnsd, "client", "--destination", destination, "--request",
                                           f"/page/{page}", "--repeat", n, "--timeout", 60, timeout=1200)
        if code != 0:
            raise SystemExit(f"the reference fetch of {page} failed: {lines}")
        return lines

    one = run(1)
    many = run(repeat + 1)
    cpu = lambda lines: sum(events(lines, "done")[0]["cpu"].values())  # noqa: E731
    return {
        "establish": [line["seconds"] for line in events(many, "linked")],
        "fetch": [line["seconds"] for line in events(many, "response")],
        "cpu": (cpu(many) - cpu(one)) / repeat,
    }


def ms(values):
    return f"{statistics.median(values) * 1000:9.1f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default=os.environ.get("MESHLARK_BUILD_DIR", "/work/main/build"))
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--mtu", type=int, default=None, help="link MTU our client asks for (default: as the stack)")
    parser.add_argument("--pages", default=",".join(PAGES), help="comma-separated pages to fetch")
    parser.add_argument("--no-push", action="store_true", help="skip the 10 MB push")
    parser.add_argument("--same-link", action="store_true",
                        help="also measure ours with every later fetch over the first fetch's link")
    parser.add_argument("--json", default=None, help="also write the measurements to this file")
    args = parser.parse_args()
    report = {}
    binary = pathlib.Path(args.build_dir) / "bin" / "rns-link"
    if not binary.is_file():
        raise SystemExit(f"rns-link is not built at {binary}")

    root = pathlib.Path(tempfile.mkdtemp(prefix="rns-link-bench-"))
    rnsd = Rnsd(root)
    rnsd.start()
    node = NomadnetNode(rnsd, root, PAGES)
    try:
        node.start()
        tool = LinkTool(binary, rnsd.config_dir, root)
        print(f"{'page':10} {'client':9} {'establish ms':>13} {'fetch ms':>9} {'CPU ms/fetch':>13} {'MB/s':>7}")
        for page in args.pages.split(","):
            content = PAGES[page]
            repeat = 2 if len(content) > 5_000_000 else args.repeat
            results = {"ours": measure_ours(tool, node.destination, page, repeat, args.mtu),
                       "reference": measure_reference(rnsd, node.destination, page, repeat)}
            if args.same_link:
                results["ours_same_link"] = measure_ours(tool, node.destination, page, repeat, args.mtu, True)
            for who, result in results.items():
                rate = len(content) / statistics.median(result["fetch"]) / 1e6
                establish = ms(result["establish"]) if result["establish"] else "-"
                print(f"{page:10} {who:9} {establish:>13} {ms(result['fetch']):>9} "
                      f"{result['cpu'] * 1000:13.3f} {rate:7.2f}")
            ratio = results["ours"]["cpu"] / results["reference"]["cpu"] if results["reference"]["cpu"] else 0
            print(f"{'':10} {'CPU ours/reference':>33} {ratio:13.3f}")
            report[page] = {"bytes": len(content), **results}
        if args.json:
            pathlib.Path(args.json).write_text(json.dumps(report))
        if args.no_push:
            return
        push = 10_000_000
        server = tool.start("serve", "--identity", root / "bench_identity", "--push-resource", push)
        ready = server.wait_for(lambda l: l.get("event") == "ready", 20, "our node")
        server.wait_for(lambda l: l.get("event") == "announced", 20, "our announce")
        code, lines = run_reference_client(rnsd, "client", "--destination", ready["destination"],
                                           "--accept-resources", "--timeout", 300, timeout=600)
        concluded = server.wait_for(lambda l: l.get("event") == "resource_concluded", 60, "push concluded")
        server.finish()
        if code != 0 or concluded["status"] != "complete":
            raise SystemExit(f"push failed: {lines} {concluded}")
        print(f"10 MB pushed by ours to the reference client: {push / concluded['seconds'] / 1e6:.2f} MB/s")
    finally:
        node.stop()
        rnsd.stop()


if __name__ == "__main__":
    main()
