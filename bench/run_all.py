"""Runs every benchmark and writes BENCHMARKS.md: each figure with its
min/median/max over repeated runs, its anchor measured in the same run, the
ratio, and the goal where there is one.

    .venv-test/bin/python bench/run_all.py --build-dir build-bench [--out BENCHMARKS.md] [--quick]

scripts/bench.sh builds and calls this; it needs wrk and nginx on PATH, the
interop venv (reference rns/lxmf/nomadnet) as its interpreter, and a Release
build with MESHLARK_BENCH=ON.
"""

import argparse
import datetime
import json
import os
import pathlib
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "interop"))

from conftest import Rnsd, announce_packet, destination_of, free_port, hdlc_frame  # noqa: E402

READY_LINE = "Reticulum ready"
ALL_SECTIONS = "stamps,lxmf,announces,renderer,persist,startup,fetch,http,build"
# The last commit before the first build was made faster: the anchor of the
# build figures.
BUILD_BASELINE = "fc719e2"


# ---------------------------------------------------------------- figures

class Figure:
    def __init__(self, group, name, unit, values, anchor_name, anchor_values, better, goal=None, note=""):
        self.group, self.name, self.unit = group, name, unit
        self.values = [v for v in values if v is not None]
        self.anchor_name = anchor_name
        self.anchor_values = [v for v in (anchor_values or []) if v is not None]
        self.better = better  # "lower" or "higher"
        self.goal = goal      # (text, predicate(ratio) -> bool) or None
        self.note = note

    def goal_met(self):
        """A goal's predicate judges the ratio, or the median itself when the goal's third entry is "value"."""
        on_value = len(self.goal) > 2 and self.goal[2] == "value"
        x = (statistics.median(self.values) if self.values else None) if on_value else self.ratio()
        return x is not None and self.goal[1](x)

    def ratio(self):
        if not self.values or not self.anchor_values:
            return None
        a = statistics.median(self.anchor_values)
        return statistics.median(self.values) / a if a else None

    def row(self):
        def fmt(v):
            if v is None:
                return "–"
            if abs(v) >= 1000:
                return f"{v:,.0f}"
            if abs(v) >= 10:
                return f"{v:.1f}"
            return f"{v:.3g}"

        def mmm(vs):
            if not vs:
                return "–"
            if len(vs) == 1:
                return fmt(vs[0])
            return f"{fmt(min(vs))} / **{fmt(statistics.median(vs))}** / {fmt(max(vs))}"

        r = self.ratio()
        goal = "–"
        if self.goal:
            goal = f"{self.goal[0]}: {'met' if self.goal_met() else 'MISSED'}"
        name = f"{self.name} ({self.note})" if self.note else self.name
        return (f"| {name} | {self.unit} | {mmm(self.values)} (n={len(self.values)}) | {self.anchor_name} | "
                f"{mmm(self.anchor_values)} | {fmt(r) if r is not None else '–'} | {goal} |")


def run(args, timeout=1800, env=None, cwd=None):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=timeout, env=env, cwd=cwd)
    if result.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({result.returncode}):\n{result.stdout[-2000:]}\n{result.stderr[-2000:]}")
    return result.stdout


# ---------------------------------------------------------------- Google Benchmark

def gbench(build, name, repetitions, filt=None):
    """Per-repetition results of one bench executable: {benchmark name: [run dicts]}."""
    exe = build / "bin" / name
    args = [exe, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
            "--benchmark_report_aggregates_only=false"]
    if filt:
        args.append(f"--benchmark_filter={filt}")
    data = json.loads(run(args, timeout=3600))
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        runs.setdefault(b["run_name"], []).append(b)
    return runs


def seconds(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
    return b["real_time"] * scale


def per_second(runs):
    return [1.0 / seconds(b) for b in runs]


# ---------------------------------------------------------------- processes

def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def private_kb(pid):
    """Memory the process holds alone (USS): its private pages, clean and dirty; shared library pages
    that other processes also map are left out."""
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def start_and_wait(args, env, marker, timeout=60):
    """Starts a process, returns (proc, seconds until a stdout line contains marker)."""
    start = time.perf_counter()
    proc = subprocess.Popen([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, env=env, text=True, bufsize=1)
    deadline = start + timeout
    for line in proc.stdout:
        if marker in line:
            return proc, time.perf_counter() - start
        if time.perf_counter() > deadline:
            break
    stop(proc)
    raise RuntimeError(f"{args[0]} did not print {marker!r}")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def home_for(rnsd, root, name):
    home = root / name
    (home / ".reticulum").mkdir(parents=True, exist_ok=True)
    shutil.copy(rnsd.config_dir / "config", home / ".reticulum" / "config")
    env = dict(os.environ, HOME=str(home), MESHLARK_NO_BROWSER="1")
    return env


def startup(build, root, repeat):
    """Start-up to the ready line and idle memory (RSS and private), meshlark and the reference client
    attached to one rnsd, and the OpenSSL floor program beside them."""
    rnsd = Rnsd(root / "startup")
    rnsd.start()
    result = {key: [] for key in ("ours_t", "ours_rss", "ours_uss", "ref_t", "ref_rss", "ref_uss",
                                  "floor_t", "floor_rss")}

    def measure(prefix, args, env, marker):
        proc, t = start_and_wait(args, env, marker)
        time.sleep(3)
        result[f"{prefix}_t"].append(t)
        result[f"{prefix}_rss"].append(rss_kb(proc.pid) / 1024)
        if f"{prefix}_uss" in result:
            result[f"{prefix}_uss"].append(private_kb(proc.pid) / 1024)
        stop(proc)

    try:
        # Meshlark's every start but the first finds its identity and data
        # directory in place; one unmeasured start makes them, as the
        # reference client's in-memory identity needs no file.
        ours_home = home_for(rnsd, root, "ml-home")
        proc, first = start_and_wait([build / "bin" / "meshlark", "--port", free_port()], ours_home, READY_LINE)
        result["ours_first_t"] = [first]
        stop(proc)
        for i in range(repeat):
            measure("ours", [build / "bin" / "meshlark", "--port", free_port()], ours_home, READY_LINE)
            measure("ref", [sys.executable, HERE / "reference_startup.py", "--config", rnsd.config_dir,
                            "--storage", root / f"ref-storage-{i}"], home_for(rnsd, root, f"ref-home-{i}"), "ready")
            measure("floor", [build / "bin" / "openssl-floor"], dict(os.environ), "ready")
    finally:
        rnsd.stop()
    return result


# ---------------------------------------------------------------- HTTP

def hexhash(i, salt):
    import hashlib
    return hashlib.sha256(f"{salt}{i}".encode()).hexdigest()[:32]


def standin(build, root, nodes, messages, name):
    scenario = {"nodes": [{"hash": hexhash(i, "node"), "name": f"Bench node {i}", "path": "known",
                           "identity_known": True, "announce": True, "link": "answer",
                           "pages": {"/page/index.mu": "hello"}} for i in range(nodes)],
                "peers": [{"hash": hexhash(i, "peer"), "name": f"Peer {i}"} for i in range(20)],
                "outbound": {"outcome": "hold"}}
    home = root / name
    home.mkdir(parents=True, exist_ok=True)
    (home / "scenario.json").write_text(json.dumps(scenario))
    port, control = free_port(), free_port()
    env = dict(os.environ, HOME=str(home), MESHLARK_NO_BROWSER="1",
               MESHLARK_STANDIN_SCENARIO=str(home / "scenario.json"), MESHLARK_STANDIN_CONTROL_PORT=str(control))
    proc, _ = start_and_wait([build / "bin" / "meshlark-standin", "--port", port], env, READY_LINE)
    for i in range(messages):
        body = json.dumps({"source_hash": hexhash(i % 20, "peer"), "title": f"Message {i}",
                           "content": f"Body of message {i}, " + "some words " * 20}).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{control}/inbound", data=body,
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=10).read()
    time.sleep(1)
    return proc, port


def wrk(url, seconds, connections=16):
    out = run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", url], timeout=seconds + 60)
    rate = p99 = None
    for line in out.splitlines():
        parts = line.split()
        if line.startswith("Requests/sec:"):
            rate = float(parts[1])
        if parts and parts[0] == "99%":
            value = parts[1]
            for suffix, scale in (("us", 1e-3), ("ms", 1.0), ("s", 1e3)):
                if value.endswith(suffix):
                    p99 = float(value[: -len(suffix)]) * scale
                    break
    return rate, p99


def nginx(root, files):
    www = root / "www"
    www.mkdir(parents=True, exist_ok=True)
    # Run as root, nginx's workers run as an unprivileged user: every directory
    # down to the files must be open to them (mkdtemp makes its own 0700).
    for directory in (root.parent, root, www):
        os.chmod(directory, 0o755)
    for name, body in files.items():
        (www / name).write_bytes(body)
        os.chmod(www / name, 0o644)
    port = free_port()
    conf = root / "nginx.conf"
    conf.write_text(f"""
worker_processes auto;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log;
daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  server {{
    listen 127.0.0.1:{port};
    root {www};
    location / {{ default_type text/html; try_files $uri $uri/index.html =404; }}
  }}
}}
""")
    (root / "tmp").mkdir(exist_ok=True)
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx_bin, "-c", str(conf), "-p", str(root)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/about", timeout=1).read()
            return proc, port
        except OSError:
            time.sleep(0.1)
    proc.kill()
    raise RuntimeError("nginx did not start; see " + str(root / "nginx-error.log"))


def http_figures(build, root, rounds, seconds):
    proc, port = standin(build, root, 1000, 500, "http-home")
    routes = {"/": "index.html", "/about": "about", "/nodes": "nodes", "/nodes?all=1": "nodes-all",
              "/messages": "messages"}
    files = {}
    for route, name in routes.items():
        files[name] = urllib.request.urlopen(f"http://127.0.0.1:{port}{route}", timeout=30).read()
    ng, ng_port = nginx(root / "nginx", files)
    results = {route: {"ours": [], "ours_p99": [], "nginx": [], "nginx_p99": []} for route in routes}
    try:
        for _ in range(rounds):
            for route in routes:
                rate, p99 = wrk(f"http://127.0.0.1:{port}{route}", seconds)
                results[route]["ours"].append(rate)
                results[route]["ours_p99"].append(p99)
                # nginx serves a file by its path alone: the full list has a name of its own.
                ng_route = "/nodes-all" if route == "/nodes?all=1" else route
                rate, p99 = wrk(f"http://127.0.0.1:{ng_port}{ng_route}", seconds)
                results[route]["nginx"].append(rate)
                results[route]["nginx_p99"].append(p99)
    finally:
        stop(proc)
        ng.send_signal(signal.SIGQUIT)
        ng.wait(10)
    return results, {route: len(files[name]) for route, name in routes.items()}


def loaded_rss(build, root, repeat):
    values = []
    for i in range(repeat):
        proc, _ = standin(build, root, 10_000, 500, f"rss-home-{i}")
        values.append(rss_kb(proc.pid) / 1024)
        stop(proc)
    return values


def saved_messages(count):
    """Inbound messages as the store saves them, with the stand-in section's sizes."""
    now = time.time()
    return [{"id": hexhash(i, "message") + hexhash(i, "message2"), "source_hash": hexhash(i % 20, "peer"),
             "source_name": f"Peer {i % 20}", "title": f"Message {i}",
             "content": f"Body of message {i}, " + "some words " * 20, "timestamp": now - i,
             "direction": "inbound", "state": "delivered"} for i in range(count)]


def loaded_rss_real(build, root, repeat, nodes=10_000, messages=500, per_second=1500):
    """meshlark on our own stack, attached to a reference rnsd: 500 saved messages loaded at start,
    then 10,000 distinct nodes announced through rnsd by a raw local client. RSS once meshlark has
    gone quiet after the announces, and again after one view of /nodes (the node table full); also
    how many of the nodes that view listed."""
    import RNS  # the reference stack, for the announcers' keys
    name = "nomadnetwork.node"
    identities = [RNS.Identity() for _ in range(nodes)]
    announced = {destination_of(identity, name).hex() for identity in identities}
    result = {"heard": [], "viewed": [], "listed": []}
    for i in range(repeat):
        # rnsd's inbound announce queue (128 by default) drops what does not
        # fit; with room for the burst every announce reaches meshlark.
        rnsd = Rnsd(root / f"loaded-{i}", reticulum_options={"qlen_in_announce": 65536})
        rnsd.start()
        proc = None
        try:
            home = home_for(rnsd, root, f"loaded-home-{i}")
            data = pathlib.Path(home["HOME"]) / ".meshlark"
            data.mkdir(mode=0o700, parents=True, exist_ok=True)
            (data / "settings.json").write_text(json.dumps({"save_messages": True}))
            (data / "messages.json").write_text(json.dumps(saved_messages(messages)))
            port = free_port()
            proc, _ = start_and_wait([build / "bin" / "meshlark", "--port", port], home, READY_LINE)
            emitted = int(time.time()) + 1  # later than anything rnsd has seen for these keys
            with rnsd.raw_client() as raw:
                began = time.monotonic()
                for sent, identity in enumerate(identities, 1):
                    raw.sendall(hdlc_frame(announce_packet(identity, name, app_data=f"Load node {sent}".encode(),
                                                           emitted=emitted)[0]))
                    ahead = sent / per_second - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
                # Quiet: rnsd has relayed everything and meshlark has taken it in.
                deadline = time.monotonic() + 120
                busy = cpu_seconds(proc.pid)
                while time.monotonic() < deadline:
                    time.sleep(2)
                    now = cpu_seconds(proc.pid)
                    if now - busy < 0.02:
                        break
                    busy = now
            # The mesh memory writes what was heard within its longest interval (30 s, the
            # known identities): let that happen first, so that the view's growth is its own.
            time.sleep(32)
            result["heard"].append(rss_kb(proc.pid) / 1024)
            # Every row of the full table: the view without its "show all" limit.
            body = urllib.request.urlopen(f"http://127.0.0.1:{port}/nodes?all=1", timeout=30).read().decode()
            last = destination_of(identities[-1], name).hex()
            if last not in body:
                raise RuntimeError("the last announced node is not on /nodes")
            time.sleep(2)
            result["viewed"].append(rss_kb(proc.pid) / 1024)
            result["listed"].append(len(announced & set(re.findall(r"[0-9a-f]{32}", body))))
            stored = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/api/messages", timeout=30).read())
            if len(stored["messages"]) != messages:
                raise RuntimeError(f"{len(stored['messages'])} messages loaded, not {messages}")
        finally:
            if proc:
                stop(proc)
            rnsd.stop()
    return result


def fresh_clone(root, name, rev=None):
    """A clone of this repository's committed HEAD (or `rev`), as a new user gets it."""
    dest = root / name
    run(["git", "clone", "-q", "--no-hardlinks", ROOT, dest])
    if rev:
        run(["git", "-C", dest, "checkout", "-q", rev])
    return dest


def no_interface_home(root, name):
    """A private HOME whose Reticulum config brings up no interface (nothing leaves the machine)."""
    home = root / name
    (home / ".reticulum").mkdir(parents=True)
    (home / ".reticulum" / "config").write_text(
        f"[reticulum]\n  share_instance = Yes\n  instance_name = bench-{os.getpid()}-{name}\n\n[interfaces]\n")
    return dict(os.environ, HOME=str(home), MESHLARK_NO_BROWSER="1")


def first_build(root):
    """Seconds from `./scripts/run.sh` in a fresh clone to the ready line (packages already installed), and the
    same clone's CPU seconds (compilers included); then the configure and build of `meshlark` at BUILD_BASELINE,
    whose run.sh built the same way and then could not find the program."""
    ours = fresh_clone(root, "build-ours")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc, ours_s = start_and_wait([ours / "scripts" / "run.sh", "--port", free_port()],
                                  no_interface_home(root, "build-home"), READY_LINE, timeout=3600)
    stop(proc)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    ours_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    base = fresh_clone(root, "build-base", BUILD_BASELINE)
    start = time.perf_counter()
    run(["cmake", "-S", base, "-B", base / "build-release", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DMESHLARK_TESTS=OFF"], timeout=3600)
    run(["cmake", "--build", base / "build-release", "--target", "meshlark"], timeout=3600)
    base_s = time.perf_counter() - start
    base_cpu = resource.getrusage(resource.RUSAGE_CHILDREN)
    base_cpu = (base_cpu.ru_utime - after.ru_utime) + (base_cpu.ru_stime - after.ru_stime)
    shutil.rmtree(ours, ignore_errors=True)
    shutil.rmtree(base, ignore_errors=True)
    return {"ours_s": ours_s, "ours_cpu": ours_cpu, "base_s": base_s, "base_cpu": base_cpu}


def build_figures(root, figures, step):
    step("first build (two fresh clones, built one after the other)")
    r = first_build(root)
    anchor = f"configure + build of meshlark at {BUILD_BASELINE}, before the build was made faster"
    figures.append(Figure("Build", "fresh clone: ./scripts/run.sh to the ready line (packages installed)", "s",
                          [r["ours_s"]], anchor, [r["base_s"]], "lower",
                          ("under 4 minutes on 2 cores", lambda x: x < 240, "value")))
    figures.append(Figure("Build", "the same, CPU time of the build (compilers included)", "s", [r["ours_cpu"]],
                          anchor, [r["base_cpu"]], "lower"))


def persist_anchor(size, repeat):
    """Writing the same number of bytes the way a persist does (temporary file, flush, fsync, rename, fsync of
    the directory)."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="persist-anchor-"))
    data = b"x" * size
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        tmp = directory / "messages.json.tmp"
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, directory / "messages.json")
        dir_fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
        times.append(time.perf_counter() - start)
    shutil.rmtree(directory)
    return times


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--out", default=str(ROOT / "BENCHMARKS.md"))
    parser.add_argument("--quick", action="store_true", help="fewer repetitions (a smoke run)")
    parser.add_argument("--notes", default=str(HERE / "NOTES.md"), help="closing notes appended to the report")
    parser.add_argument("--only", default=ALL_SECTIONS,
                        help="comma-separated sections to run (the report says which were left out)")
    args = parser.parse_args()
    build = pathlib.Path(args.build_dir).resolve()
    reps = 3 if args.quick else 7
    root = pathlib.Path(tempfile.mkdtemp(prefix="meshlark-bench-"))
    figures = []
    raw = {}
    started = time.time()

    def step(title):
        print(f"[bench] {title} ({time.time() - started:.0f} s)", flush=True)

    # Stamps, ours then the reference's. A section that fails is reported as
    # such and the rest still run.
    only = set(args.only.split(","))
    failed = []
    sections = [
        ("stamps", lambda: stamp_figures(build, args.quick, root, raw, figures, step)),
        ("lxmf", lambda: lxmf_figures(build, reps, figures, step)),
        ("announces", lambda: announce_figures(build, figures, step)),
        ("renderer", lambda: renderer_figures(build, reps, figures, step)),
        ("persist", lambda: persist_figures(build, reps, figures, step)),
        ("startup", lambda: startup_figures(build, root, args.quick, figures, step)),
        ("fetch", lambda: fetch_figures(build, root, args.quick, figures, step)),
        ("http", lambda: http_section(build, root, args.quick, figures, step)),
        ("build", lambda: build_figures(root, figures, step)),
    ]
    for name, run_section in sections:
        if name not in only:
            continue
        try:
            run_section()
        except Exception as error:  # noqa: BLE001 - reported, and the other sections still run
            print(f"[bench] section {name} failed: {error!r}", flush=True)
            failed.append(f"{name} ({type(error).__name__}: {error})")

    step("report")
    skipped = [s for s in ALL_SECTIONS.split(",") if s not in only]
    write_report(pathlib.Path(args.out), figures, pathlib.Path(args.notes), raw, time.time() - started, args.quick,
                 skipped, failed)
    shutil.rmtree(root, ignore_errors=True)
    print(f"[bench] wrote {args.out}")


def stamp_figures(build, quick, root, raw, figures, step):
    step("stamps")
    stamps = gbench(build, "lxmf_stamp_bench", 1, "PropagationStamp/16|DestinationStamp|SearchRate|Workblock")
    ref_path = root / "stamp_reference.json"
    run([sys.executable, HERE / "stamp_reference.py", "--pn-runs", 3, "--dest-seconds", 10 if quick else 20,
         "--json", ref_path], timeout=3600)
    ref = json.loads(ref_path.read_text())
    raw["stamp_reference"] = ref
    pn = [seconds(b) * 1000 for b in stamps["BM_PropagationStamp/16/iterations:1/repeats:31/real_time"]] \
        if "BM_PropagationStamp/16/iterations:1/repeats:31/real_time" in stamps else \
        [seconds(b) * 1000 for k, v in stamps.items() if k.startswith("BM_PropagationStamp/16") for b in v]
    figures.append(Figure("Stamps", "propagation stamp, cost 16 (workblock + search, all cores)", "ms", pn,
                          "reference lxmf generate (3 runs)", [t * 1000 for t in ref["propagation"]["runs"]], "lower",
                          ("under 100 ms median and at least 100x faster",
                           lambda r, pn=pn: statistics.median(pn) < 100 and r <= 0.01)))
    figures.append(Figure("Stamps", "propagation stamp, cost 16, vs the reference's expected time", "ms", pn,
                          "reference: workblock + 2^16 / its attempts per second",
                          [ref["propagation"]["expected_seconds"] * 1000], "lower"))
    dest = [seconds(b) * 1000 for k, v in stamps.items() if k.startswith("BM_DestinationStamp") for b in v]
    figures.append(Figure("Stamps", "destination stamp, value 25 (90-byte material, 14-byte stamp)", "ms", dest,
                          "reference search at cost 25, extrapolated: 2^25 / attempts per second"
                          if not ref["destination"]["finished"] else "reference search at cost 25",
                          [ref["destination"]["expected_seconds"] * 1000], "lower"))
    for k, v in stamps.items():
        if k.startswith("BM_SearchRate"):
            kind = "destination material" if k.startswith("BM_SearchRate/1") else "propagation workblock"
            anchor = ref["destination" if "/1" in k[:16] else "propagation"]["attempts_per_second"]
            figures.append(Figure("Stamps", f"search rate, {kind}, all cores", "candidates/s",
                                  [b["candidates"] for b in v], "reference attempts/s", [anchor], "higher"))



def lxmf_figures(build, reps, figures, step):
    step("LXMF messages")
    msg = gbench(build, "lxmf_message_bench", reps)
    def rate_of(prefix, runs=msg):
        return [r for k, v in runs.items() if k.startswith(prefix) for r in per_second(v)]
    figures.append(Figure("LXMF", "messages packed and signed", "msg/s", rate_of("BM_PackSign"),
                          "reference lxmf", rate_of("BM_Reference/PackSign"), "higher"))
    figures.append(Figure("LXMF", "messages unpacked and verified", "msg/s", rate_of("BM_UnpackVerify"),
                          "reference lxmf", rate_of("BM_Reference/UnpackVerify"), "higher"))



def announce_figures(build, figures, step):
    step("announces")
    ann = gbench(build, "rns_announce_bench", 3)
    def per_item(prefix):
        out = []
        for k, v in ann.items():
            if k.startswith(prefix):
                for b in v:
                    out.append(b.get("items_per_second") or b.get("per_cpu_second") or 1.0 / seconds(b))
        return out
    openssl = per_item("BM_Ed25519Verify_OpenSSL")
    sodium = per_item("BM_Ed25519Verify_Libsodium")
    fastest_name, fastest = max((("libsodium", sodium), ("OpenSSL", openssl)),
                                key=lambda pair: statistics.median(pair[1]) if pair[1] else 0)
    figures.append(Figure("Reticulum", "announces validated, one thread (in process)", "announces/s",
                          per_item("BM_AnnounceIngest_Ours_OneThread"),
                          f"Ed25519 verify alone, the fastest here ({fastest_name}): the limit", fastest, "higher",
                          ("at least 80 % of the fastest verify", lambda x: x >= 0.8)))
    figures.append(Figure("Reticulum", "Ed25519 verify as the stack calls it (libsodium)", "verifies/s",
                          per_item("BM_Ed25519Verify_Ours"), "OpenSSL 3 verify (EVP, key built once)", openssl,
                          "higher"))
    figures.append(Figure("Reticulum", "announces validated through the shared-instance socket", "announces/s",
                          per_item("BM_AnnounceIngest_Ours_Socket"), "reference client, same announces",
                          per_item("BM_AnnounceIngest_Reference_Socket"), "higher",
                          ("at least twice the reference", lambda x: x >= 2)))



def renderer_figures(build, reps, figures, step):
    step("renderer")
    mic = gbench(build, "micron_bench", reps)
    def mbs(prefix):
        return [b["bytes_per_second"] / 1e6 for k, v in mic.items() if k.startswith(prefix) for b in v
                if "bytes_per_second" in b]
    figures.append(Figure("Micron", "renderer, realistic page", "MB/s", mbs("BM_RealisticPage"),
                          "UTF-8 decode of the same text (the floor of any pass)", mbs("BM_DecodeUtf8"), "higher"))
    figures.append(Figure("Micron", "standard Micron renderer, the same page written in standard Micron", "MB/s",
                          mbs("BM_StandardRealisticPage"), "Meshlark-dialect renderer above, same run",
                          mbs("BM_RealisticPage"), "higher", ("at least 200 MB/s", lambda x: x >= 200, "value")))



def persist_figures(build, reps, figures, step):
    step("persist")
    mes = gbench(build, "messaging_bench", reps, "PersistFullStore")
    persist = [seconds(b) * 1000 for k, v in mes.items() for b in v]
    size = next((int(b["bytes_per_second"] * seconds(b)) for v in mes.values() for b in v if "bytes_per_second" in b),
                400_000)
    figures.append(Figure("Messaging", "persist 500 messages (whole file, fsync, rename)", "ms", persist,
                          f"writing {size:,} bytes the same way", [t * 1000 for t in persist_anchor(size, reps)],
                          "lower"))



def startup_figures(build, root, quick, figures, step):
    step("start-up")
    r = startup(build, root, 3 if quick else 5)
    figures.append(Figure("Start-up", "start to ready line, attached to rnsd (identity in place)", "s", r["ours_t"],
                          "reference rns + lxmf client, same start-up", r["ref_t"], "lower",
                          ("under a twentieth", lambda x: x < 0.05)))
    figures.append(Figure("Start-up", "first start to ready line (creates the identity and data directory)", "s",
                          r["ours_first_t"], "reference rns + lxmf client, same start-up", r["ref_t"], "lower"))
    figures.append(Figure("Start-up", "start to ready line", "s", r["ours_t"],
                          "floor: a program that only starts OpenSSL 3 and uses its primitives once", r["floor_t"],
                          "lower"))
    figures.append(Figure("Start-up", "idle RSS after start-up", "MB", r["ours_rss"], "reference client",
                          r["ref_rss"], "lower", ("under a tenth", lambda x: x < 0.1)))
    figures.append(Figure("Start-up", "idle RSS after start-up", "MB", r["ours_rss"],
                          "floor: the OpenSSL 3 program above, idle", r["floor_rss"], "lower"))
    figures.append(Figure("Start-up", "idle private memory (USS: pages no other process shares)", "MB",
                          r["ours_uss"], "reference client", r["ref_uss"], "lower"))
    step("loaded memory")
    real = loaded_rss_real(build, root, 3)
    listed = f"{min(real['listed']):,}" + (f"–{max(real['listed']):,}" if max(real["listed"]) != min(real["listed"]) else "")
    figures.append(Figure("Start-up", "RSS with 10,000 nodes heard through rnsd and 500 messages stored", "MB",
                          real["heard"], "idle RSS above", r["ours_rss"], "lower"))
    figures.append(Figure("Start-up", "the same, after one view of /nodes?all=1", "MB", real["viewed"], "idle RSS above",
                          r["ours_rss"], "lower", note=f"the view lists {listed} nodes"))
    lrss = loaded_rss(build, root, 3)
    figures.append(Figure("Start-up", "RSS with 10,000 nodes and 500 messages (stand-in stack)", "MB", lrss,
                          "idle RSS (real stack) above", r["ours_rss"], "lower"))



def fetch_figures(build, root, quick, figures, step):
    step("page fetch")
    link_json = root / "link.json"
    run([sys.executable, HERE / "rns_link_interop_bench.py", "--build-dir", build, "--repeat", 10 if quick else 40,
         "--pages", "small.mu,page100k.mu", "--no-push", "--same-link", "--json", link_json], timeout=3600)
    link = json.loads(link_json.read_text())
    for page, label in (("small.mu", "small page"), ("page100k.mu", "100 KB page")):
        r = link[page]
        figures.append(Figure("Page fetch", f"{label}: fetch wall time over a new link", "ms",
                              [t * 1000 for t in r["ours"]["fetch"]], "reference client",
                              [t * 1000 for t in r["reference"]["fetch"]], "lower"))
        figures.append(Figure("Page fetch", f"{label}: client CPU per fetch", "ms", [r["ours"]["cpu"] * 1000],
                              "reference client", [r["reference"]["cpu"] * 1000], "lower",
                              ("under a tenth", lambda x: x < 0.1)))
        kept = r.get("ours_same_link")
        if kept:
            # A later request to the node over the link kept for it, against
            # one over a new link (its establishment included).
            new_link = [(e + t) * 1000 for e, t in zip(r["ours"]["establish"], r["ours"]["fetch"])]
            figures.append(Figure("Page fetch", f"{label}: wall time of a later request over the kept link", "ms",
                                  [t * 1000 for t in kept["fetch"][1:]], "ours over a new link (establishment included)",
                                  new_link, "lower"))
            figures.append(Figure("Page fetch", f"{label}: client CPU per request over the kept link", "ms",
                                  [kept["cpu"] * 1000], "ours over a new link", [r["ours"]["cpu"] * 1000], "lower"))



def http_section(build, root, quick, figures, step):
    step("HTTP")
    http, sizes = http_figures(build, root, 3 if quick else 5, 3 if quick else 5)
    for route, r in http.items():
        label = {"/": "/", "/about": "/about", "/nodes": "/nodes (1,000 nodes, the newest 500 shown)",
                 "/nodes?all=1": "/nodes?all=1 (1,000 nodes)", "/messages": "/messages (500)"}[route]
        goal = ("at least half of nginx", lambda x: x >= 0.5) if route == "/about" else None
        figures.append(Figure("HTTP", f"{label}, {sizes[route]:,} bytes", "req/s", r["ours"],
                              "nginx, same bytes as a static file", r["nginx"], "higher", goal))
        figures.append(Figure("HTTP", f"{label} p99 latency", "ms", r["ours_p99"], "nginx", r["nginx_p99"], "lower"))



def write_report(path, figures, notes, raw, elapsed, quick, skipped, failed=()):
    load = os.getloadavg()
    lines = [
        "# Benchmarks",
        "",
        f"Produced by `scripts/bench.sh` on {datetime.date.today().isoformat()}: {platform.processor() or platform.machine()}, "
        f"{os.cpu_count()} cores, {platform.system()} {platform.release()}; load average at the end "
        f"{load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}; the run took {elapsed / 60:.0f} min"
        f"{' (quick mode: fewer repetitions)' if quick else ''}.",
        "",
        "Each figure: min / **median** / max over its repeated runs (n), its anchor measured in the same run, and the",
        "ratio of the medians (ours / anchor: below 1 is better for times and memory, above 1 for rates).",
        "The machine is shared: other work runs beside the benchmarks, so the spread is part of the result.",
        "",
    ]
    if skipped:
        lines += [f"**Partial run**: these sections were not run this time: {', '.join(skipped)}.", ""]
    if failed:
        lines += [f"**Failed sections** (no figures): {'; '.join(failed)}.", ""]
    group = None
    for f in figures:
        if f.group != group:
            group = f.group
            lines += ["", f"## {group}", "", "| figure | unit | ours: min / **median** / max | anchor | anchor: min / **median** / max | ratio | goal |",
                      "|---|---|---|---|---|---|---|"]
        lines.append(f.row())
    lines += ["", "## Goals", ""]
    for f in figures:
        if f.goal:
            r = f.ratio()
            met = f.goal_met()
            lines.append(f"- {f.name}: {f.goal[0]} — {'met' if met else '**missed**'} (ratio {r:.3g})" if r is not None
                         else f"- {f.name}: {f.goal[0]} — not measured")
    ref = raw.get("stamp_reference")
    if ref:
        d, p = ref["destination"], ref["propagation"]
        lines += ["", "Reference stamp runs: propagation cost 16 took " +
                  ", ".join(f"{t:.1f} s" for t in p["runs"]) +
                  f" ({p['attempts_per_second']:.0f} attempts/s on every core after a {p['workblock_seconds']:.2f} s "
                  f"workblock); the destination search ran {d['seconds_run']:.1f} s at {d['attempts_per_second']:.0f} "
                  f"attempts/s and was {'finished' if d['finished'] else 'cancelled; its time per stamp is extrapolated'}."]
    if notes.exists():
        lines += ["", notes.read_text().rstrip()]
    path.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
