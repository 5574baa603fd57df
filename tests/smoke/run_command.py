#!/usr/bin/env python3
"""The README's run command as a new user meets it, and an installed copy.

1. `./scripts/run.sh --port <free port>` from the checkout, with
   MESHLARK_NO_BROWSER=1 and a private HOME whose Reticulum config has no
   interfaces and a unique instance name (nothing leaves the machine, and no
   shared instance on the machine is attached to): the ready line comes, GET /
   answers 200 with the home view, Ctrl+C ends it with status 0 and
   "[Meshlark] Stopped.".
2. `cmake --install build-release --prefix <tmp>`: the installed
   `meshlark --version` prints the version, and the installed program starts,
   serves / and stops the same way.

Usage: tests/smoke/run_command.py [--skip-install]
Prints "N passed, N failed" and exits non-zero on any failure.
"""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
READY = "Reticulum ready — listening for node + peer announces."
STOPPED = "[Meshlark] Stopped."
BUILD_LIMIT_S = 1800  # a fresh Release build on 2 cores, with room to spare
START_LIMIT_S = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def private_home(root, tag):
    """A HOME whose only Reticulum config brings up no interface."""
    home = pathlib.Path(root) / tag
    config_dir = home / ".reticulum"
    config_dir.mkdir(parents=True)
    (config_dir / "config").write_text(
        "[reticulum]\n"
        "  share_instance = Yes\n"
        f"  instance_name = meshlark-smoke-{os.getpid()}-{tag}\n"
        "\n[interfaces]\n")
    return home


class Program:
    """A command run as in a terminal: its own process group, so Ctrl+C is a
    SIGINT to the group, and its output read line by line."""

    def __init__(self, argv, home):
        if pathlib.Path("/etc/reticulum/config").exists():
            raise RuntimeError("/etc/reticulum/config exists and would be read before the private "
                               "config; refusing to start a program that might reach the network")
        env = dict(os.environ, HOME=str(home), MESHLARK_NO_BROWSER="1")
        self.proc = subprocess.Popen(argv, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, start_new_session=True)
        self.lines = []
        self.ready = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            if READY in line:
                self.ready.set()

    def wait_ready(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.ready.wait(1):
                return True
            if self.proc.poll() is not None:
                self.reader.join(5)
                return self.ready.is_set()
        return False

    def interrupt(self):
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            status = self.proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            status = self.proc.wait()
        self.reader.join(5)
        return status

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def tail(self, n=40):
        return "\n".join(self.lines[-n:])


def check_serves_and_stops(program, port, limit):
    """Problems found, as sentences; empty when all is well."""
    if not program.wait_ready(limit):
        return [f"no ready line within {limit} s; output:\n{program.tail()}"]
    problems = []
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as reply:
            body = reply.read().decode("utf-8", "replace")
            if reply.status != 200:
                problems.append(f"GET / answered {reply.status}")
            if 'class="welcome"' not in body or 'id="addr-input"' not in body:
                problems.append("GET / did not answer the home view")
    except OSError as error:
        problems.append(f"GET / failed: {error}")
    status = program.interrupt()
    if status != 0:
        problems.append(f"Ctrl+C ended it with status {status}")
    if STOPPED not in program.lines:
        problems.append(f'no "{STOPPED}" line after Ctrl+C; output:\n{program.tail()}')
    return problems


def run_command(scratch):
    port = free_port()
    program = Program([str(ROOT / "scripts" / "run.sh"), "--port", str(port)], private_home(scratch, "run"))
    try:
        return check_serves_and_stops(program, port, BUILD_LIMIT_S)
    finally:
        program.kill()


def installed_copy(scratch):
    build = ROOT / "build-release"
    prefix = pathlib.Path(scratch) / "prefix"
    subprocess.run(["cmake", "--build", str(build), "--target", "meshlark", "meshlark-render"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    problems = []
    for tool in ("meshlark", "meshlark-render"):
        if not os.access(prefix / "bin" / tool, os.X_OK):
            problems.append(f"{tool} is not installed in {prefix / 'bin'}")
    if problems:
        return problems
    version = subprocess.run([prefix / "bin" / "meshlark", "--version"], capture_output=True, text=True)
    if version.returncode != 0 or not version.stdout.startswith("meshlark "):
        problems.append(f"--version printed {version.stdout!r} with status {version.returncode}")
    port = free_port()
    program = Program([str(prefix / "bin" / "meshlark"), "--port", str(port)], private_home(scratch, "installed"))
    try:
        problems += check_serves_and_stops(program, port, START_LIMIT_S)
    finally:
        program.kill()
    return problems


def main():
    checks = [("the README's run command", run_command)]
    if "--skip-install" not in sys.argv[1:]:
        checks.append(("an installed copy", installed_copy))
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="meshlark-smoke-") as scratch:
        for name, check in checks:
            started = time.monotonic()
            try:
                problems = check(scratch)
            except Exception as error:  # a step that cannot run is a failure too
                problems = [f"{type(error).__name__}: {error}"]
            took = time.monotonic() - started
            if problems:
                failed += 1
                print(f"FAIL {name} ({took:.0f} s)")
                for problem in problems:
                    print("  " + problem.replace("\n", "\n  "))
            else:
                passed += 1
                print(f"ok   {name} ({took:.0f} s)")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
