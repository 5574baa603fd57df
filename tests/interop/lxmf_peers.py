"""Fixtures for the LXMF interop tests: our lxmf-peer, a reference LXMF
client (lxmf_reference_client.py) and a reference propagation node (lxmd in
propagation mode), all attached to the test's private rnsd.

Import the fixtures into a test module to use them:
    from lxmf_peers import lxmf_peer, reference_client, lxmd_node  # noqa: F401
"""

import json
import pathlib
import subprocess
import sys
import time
import uuid

import pytest
import RNS

from conftest import BUILD_DIR, JsonProcess, destination_of

HERE = pathlib.Path(__file__).resolve().parent
REFERENCE_CLIENT = HERE / "lxmf_reference_client.py"


class Driven(JsonProcess):
    """A JSON-lines process that takes JSON commands on stdin."""

    def command(self, **fields):
        self.send(json.dumps(fields))

    def event(self, name, timeout, what=None, **match):
        def matches(line):
            return line.get("event") == name and all(line.get(k) == v for k, v in match.items())
        return self.wait_for(matches, timeout, what or f"{name} {match}")

    def send_message(self, label, to, content=b"", title=b"", method="direct"):
        self.command(cmd="send", id=label, to=to, content_hex=content.hex(), title_hex=title.hex(), method=method)


@pytest.fixture(scope="session")
def lxmf_peer_binary():
    path = BUILD_DIR / "bin" / "lxmf-peer"
    if not path.is_file():
        pytest.fail(f"lxmf-peer is not built at {path}: build it (ninja -C {BUILD_DIR} lxmf-peer) "
                    "or point MESHLARK_BUILD_DIR at the build directory")
    return path


@pytest.fixture
def lxmf_peer(lxmf_peer_binary, rnsd, tmp_path):
    """Starts our router: lxmf_peer(name) -> (process, ready line)."""
    started = []

    def start(name="Meshlark Peer", identity=None, storage=None):
        storage = storage or tmp_path / f"ours-{uuid.uuid4().hex[:6]}"
        args = [lxmf_peer_binary, "--config", rnsd.config_dir, "--storage", storage, "--name", name, "--verbose"]
        if identity:
            args += ["--identity", identity]
        process = Driven(args, env=rnsd.env, stdin=True, log_path=tmp_path / f"ours-{uuid.uuid4().hex[:6]}.log")
        started.append(process)
        ready = process.event("ready", 20)
        process.event("attached", 20)
        return process, ready

    yield start
    for process in started:
        try:
            process.command(cmd="quit")
        except OSError:
            pass
        process.finish()


@pytest.fixture
def reference_client(rnsd, tmp_path):
    """Starts a reference LXMF client: reference_client(name, ...) -> (process, ready line).
    The same `identity` and `storage` paths give the same client again after a restart."""
    started = []

    def start(name="Reference Peer", identity=None, storage=None, stamp_cost=None, enforce_stamps=False, debug=True):
        identity = identity or tmp_path / f"ref-{uuid.uuid4().hex[:6]}.identity"
        storage = storage or tmp_path / f"ref-{uuid.uuid4().hex[:6]}"
        args = [sys.executable, REFERENCE_CLIENT, "--config", rnsd.config_dir, "--storage", storage,
                "--identity", identity, "--name", name]
        if stamp_cost is not None:
            args += ["--stamp-cost", stamp_cost]
        if enforce_stamps:
            args.append("--enforce-stamps")
        if debug:
            args.append("--debug")
        process = Driven(args, env=rnsd.env, stdin=True, log_path=tmp_path / f"ref-{uuid.uuid4().hex[:6]}.log")
        started.append(process)
        return process, process.event("ready", 30)

    yield start
    for process in started:
        if process.proc.poll() is None:
            try:
                process.command(cmd="quit")
            except OSError:
                pass
        process.finish()


def wait_for_path(rnsd, destination, timeout=60):
    """Asks rnsd, through a reference peer process, until it has a path to
    `destination` whose announce carries app data. (The node's first announce
    can go out before its app data is in place, if its start is slow; its
    next announce, 20 s later, has it.)"""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        probe = rnsd.peer("path", "--destination", destination, "--timeout", 5)
        try:
            probe.wait_for(lambda l: l.get("event") in ("path", "timeout"), 20)
            if any(line.get("app_data") for line in probe.events("path")):
                return
        finally:
            probe.finish()
        time.sleep(1)
    raise AssertionError(f"no path with app data to {destination} within {timeout} s")


class Lxmd:
    # announce: the node announces its propagation destination 20 s after
    # start (lxmd's delay), as a node on the mesh does; otherwise it is known
    # only through path requests.
    def __init__(self, rnsd, root, stamp_cost, announce=False):
        self.dir = root / f"lxmd-{uuid.uuid4().hex[:6]}"
        self.dir.mkdir(parents=True)
        identity = RNS.Identity()
        identity.to_file(str(self.dir / "identity"))
        self.destination = destination_of(identity, "lxmf.propagation").hex()
        (self.dir / "config").write_text(
            "[propagation]\n"
            "  enable_node = yes\n"
            f"  announce_at_start = {'yes' if announce else 'no'}\n"
            "  autopeer = no\n"
            f"  propagation_stamp_cost_target = {stamp_cost}\n"
            "[lxmf]\n"
            "  display_name = Interop Node\n"
            "  announce_at_start = no\n"
            "[logging]\n"
            "  loglevel = 5\n")
        lxmd = pathlib.Path(sys.executable).parent / "lxmd"
        self.log = open(self.dir / "lxmd.log", "ab")
        self.proc = subprocess.Popen([str(lxmd), "--config", str(self.dir), "--rnsconfig", str(rnsd.config_dir),
                                      "--propagation-node"], stdout=self.log, stderr=self.log,
                                     stdin=subprocess.DEVNULL, env=rnsd.env)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture
def lxmd_node(rnsd, tmp_path):
    """Starts lxmd as a propagation node: lxmd_node(stamp_cost) -> Lxmd, reachable once started."""
    nodes = []

    def start(stamp_cost=16, announce=False):
        node = Lxmd(rnsd, tmp_path, stamp_cost, announce)
        nodes.append(node)
        wait_for_path(rnsd, node.destination)
        return node

    yield start
    for node in nodes:
        node.stop()
