"""Fixtures for the interop suite: a private reference rnsd on loopback, the
reference peers, our rns-probe, and a scripted stand-in for the shared
instance that speaks raw frames.

Our binaries are found in $MESHLARK_BUILD_DIR/bin (default: build/ at the top of the
repository);
a missing binary fails the tests, it never skips them.
"""

import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
import uuid

import pytest
import RNS

HERE = pathlib.Path(__file__).resolve().parent
BUILD_DIR = pathlib.Path(os.environ.get("MESHLARK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
PEER_SCRIPT = HERE / "reference_peer.py"



def interrupt(proc, timeout=10):
    """Ctrl+C for a program we started, then SIGKILL if it has not ended within `timeout` seconds."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()

def wait_until(predicate, timeout, what, interval=0.2):
    """Polls `predicate` until it gives a true value, and returns that value;
    fails the test naming `what` when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        assert time.monotonic() < deadline, f"{what} within {timeout} s"
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_config(directory, instance_name, port, control_port, reticulum_options=None):
    directory.mkdir(parents=True, exist_ok=True)
    extra = "".join(f"  {key} = {value}\n" for key, value in (reticulum_options or {}).items())
    # No [[interfaces]]: the instance talks to its local clients only.
    (directory / "config").write_text(
        "[reticulum]\n"
        "  enable_transport = No\n"
        "  share_instance = Yes\n"
        f"  instance_name = {instance_name}\n"
        f"  shared_instance_port = {port}\n"
        f"  instance_control_port = {control_port}\n"
        "  panic_on_interface_error = No\n"
        f"{extra}"
        "\n[logging]\n  loglevel = 4\n\n[interfaces]\n")


def abstract_name(instance_name):
    return "\0rns/" + instance_name


# ---------------------------------------------------------------- JSON-line processes

class JsonProcess:
    """A child process that prints one JSON object per line on stdout."""

    def __init__(self, args, env=None, stdin=False, log_path=None):
        self.args = [str(a) for a in args]
        self.log_file = open(log_path, "ab") if log_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=self.log_file,
                                     stdin=subprocess.PIPE if stdin else subprocess.DEVNULL, env=env)
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                line = {"event": "unparsed", "text": raw.decode(errors="replace")}
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, predicate, timeout, what="a matching line"):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.proc.poll() is not None and not self.reader.is_alive()):
                    raise AssertionError(f"{what} not seen from {self.args[:3]} within {timeout} s; "
                                         f"lines: {self.lines}")
                self.cond.wait(min(remaining, 0.2))

    def events(self, name):
        with self.cond:
            return [line for line in self.lines if line.get("event") == name]

    def send(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()

    def finish(self, timeout=15):
        """Asks the process to end (SIGTERM) and waits; returns the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self.reader.join(5)
        if self.log_file is not subprocess.DEVNULL:
            self.log_file.close()
        return code


# ---------------------------------------------------------------- our probe

@pytest.fixture(scope="session")
def probe_binary():
    path = BUILD_DIR / "bin" / "rns-probe"
    if not path.is_file():
        pytest.fail(f"rns-probe is not built at {path}: build it (ninja -C {BUILD_DIR} rns-probe) "
                    "or point MESHLARK_BUILD_DIR at the build directory")
    return path


class Probe:
    def __init__(self, binary, config_dir, log_dir):
        self.binary = binary
        self.config_dir = config_dir
        self.log_dir = log_dir

    def start(self, *args, reconnect_max=1):
        log = self.log_dir / f"probe-{uuid.uuid4().hex[:6]}.log"
        return JsonProcess([self.binary, "--config", self.config_dir, "--verbose",
                            "--reconnect-max", reconnect_max, *args], log_path=log)

    def run(self, *args, timeout=60, reconnect_max=1):
        process = self.start(*args, reconnect_max=reconnect_max)
        try:
            code = process.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            code = process.finish()
        process.reader.join(5)
        return code, process.lines


# ---------------------------------------------------------------- the reference rnsd

class Rnsd:
    def __init__(self, root, reticulum_options=None):
        self.root = root
        self.config_dir = root / "rnsd"
        self.home = root / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.instance_name = f"meshlark-test-{uuid.uuid4().hex[:12]}"
        write_config(self.config_dir, self.instance_name, free_port(), free_port(), reticulum_options)
        self.proc = None
        self.starts = 0

    @property
    def env(self):
        env = dict(os.environ)
        env["HOME"] = str(self.home)
        return env

    def start(self, timeout=30):
        self.starts += 1
        rnsd = pathlib.Path(sys.executable).parent / "rnsd"
        log = open(self.root / f"rnsd-{self.starts}.log", "ab")
        self.proc = subprocess.Popen([str(rnsd), "--config", str(self.config_dir)], stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL, env=self.env)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"rnsd exited with {self.proc.returncode}; see {self.root}")
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(abstract_name(self.instance_name))
                # Let it finish starting before clients rely on it.
                time.sleep(0.5)
                return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("rnsd did not open its shared instance socket in time")

    def stop(self):
        interrupt(self.proc)
        self.proc = None

    def peer(self, *args, stdin=False):
        """A reference peer attached to this rnsd, running one role of reference_peer.py."""
        log = self.root / f"peer-{uuid.uuid4().hex[:6]}.log"
        return JsonProcess([sys.executable, PEER_SCRIPT, "--config", self.config_dir, *args], env=self.env,
                           stdin=stdin, log_path=log)

    def serve_peer(self, node_name="Interop Node", lxmf_name="Interop Peer", quiet=False, node_identity=None):
        storage = self.root / f"lxmf-{uuid.uuid4().hex[:6]}"
        args = ["serve", "--node-name", node_name, "--lxmf-name", lxmf_name, "--storage", storage]
        if quiet:
            args.append("--quiet")
        if node_identity:
            args += ["--node-identity", node_identity]
        peer = self.peer(*args, stdin=True)
        ready = peer.wait_for(lambda l: l.get("event") == "ready", 30, "peer ready")
        return peer, ready

    def raw_client(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(abstract_name(self.instance_name))
        return s


@pytest.fixture
def rnsd(tmp_path):
    instance = Rnsd(tmp_path)
    instance.start()
    yield instance
    instance.stop()


@pytest.fixture
def probe(probe_binary, rnsd, tmp_path):
    """Our probe, configured to attach to the test's rnsd."""
    return Probe(probe_binary, rnsd.config_dir, tmp_path)


# ---------------------------------------------------------------- raw frames and packets

def hdlc_frame(packet):
    escaped = packet.replace(b"\x7d", b"\x7d\x5d").replace(b"\x7e", b"\x7d\x5e")
    return b"\x7e" + escaped + b"\x7e"


class Deframer:
    def __init__(self):
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        frames = []
        while True:
            start = self.buffer.find(b"\x7e")
            if start < 0:
                self.buffer = b""
                return frames
            end = self.buffer.find(b"\x7e", start + 1)
            if end < 0:
                self.buffer = self.buffer[start:]
                return frames
            body = self.buffer[start + 1:end]
            self.buffer = self.buffer[end:]
            if body:
                frames.append(body.replace(b"\x7d\x5e", b"\x7e").replace(b"\x7d\x5d", b"\x7d"))


def name_hash(name):
    return RNS.Identity.full_hash(name.encode())[:10]


def destination_of(identity, name):
    return RNS.Identity.truncated_hash(name_hash(name) + identity.hash)


def announce_packet(identity, name, app_data=None, ratchet=None, context=0x00, destination=None,
                    transport_id=None, hops=0, emitted=None, corrupt_signature=False, resign_app_data=None):
    """An announce built from the protocol's rules, optionally forged.

    destination: a destination hash to claim instead of the true one (signed over, so
    the signature holds while the hash does not match).
    resign_app_data: app data swapped in after signing (the signature no longer holds).
    """
    nh = name_hash(name)
    dest = destination or destination_of(identity, name)
    emitted = int(time.time()) if emitted is None else emitted
    random_hash = os.urandom(5) + emitted.to_bytes(5, "big")
    public_key = identity.get_public_key()
    signed = dest + public_key + nh + random_hash + (ratchet or b"") + (app_data or b"")
    signature = identity.sign(signed)
    if corrupt_signature:
        signature = bytes([signature[0] ^ 0x01]) + signature[1:]
    carried = resign_app_data if resign_app_data is not None else app_data
    data = public_key + nh + random_hash + (ratchet or b"") + signature + (carried or b"")
    flags = 0x01 | (0x20 if ratchet else 0x00)
    if transport_id:
        flags |= 0x50
        header = bytes([flags, hops]) + transport_id + dest
    else:
        header = bytes([flags, hops]) + dest
    return header + bytes([context]) + data, dest


class FakeInstance:
    """Stands where rnsd would: listens on the abstract socket of a private
    instance name and lets the test read and write raw frames, so packets
    that a real rnsd would filter reach our stack."""

    def __init__(self, root):
        self.instance_name = f"meshlark-fake-{uuid.uuid4().hex[:12]}"
        self.config_dir = root / "fake"
        write_config(self.config_dir, self.instance_name, free_port(), free_port())
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(abstract_name(self.instance_name))
        self.server.listen(4)
        self.conn = None
        self.deframer = Deframer()
        self.received = []

    def accept(self, timeout=20):
        self.server.settimeout(timeout)
        self.conn, _ = self.server.accept()
        self.conn.settimeout(0.2)
        self.deframer = Deframer()
        return self.conn

    def send(self, packet):
        self.conn.sendall(hdlc_frame(packet))

    def read_until(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data = self.conn.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            for frame in self.deframer.feed(data):
                self.received.append(frame)
                if predicate(frame):
                    return frame
        raise AssertionError(f"no matching frame within {timeout} s; got {[f.hex() for f in self.received]}")

    def drop_client(self):
        if self.conn:
            self.conn.shutdown(socket.SHUT_RDWR)
            self.conn.close()
            self.conn = None

    def close(self):
        self.drop_client()
        self.server.close()


@pytest.fixture
def fake_instance(tmp_path):
    fake = FakeInstance(tmp_path)
    yield fake
    fake.close()


@pytest.fixture
def fake_probe(probe_binary, fake_instance, tmp_path):
    """Our probe, configured to attach to the scripted stand-in."""
    return Probe(probe_binary, fake_instance.config_dir, tmp_path)
