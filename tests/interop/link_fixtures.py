"""Fixtures for the link, request and resource tests: a reference Nomad Network
node (the pinned `nomadnet` package in daemon mode) serving pages placed in its
storage, our rns-link tool, a reference client (link_peer.py), and a
fault-injecting proxy between a client and rnsd.

Test modules import what they use from here; pytest then finds the fixtures.
"""

import http.client
import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid

import pytest
import RNS

from conftest import BUILD_DIR, Deframer, JsonProcess, Rnsd, abstract_name, destination_of, hdlc_frame, write_config, \
    free_port

HERE = pathlib.Path(__file__).resolve().parent
LINK_PEER_SCRIPT = HERE / "link_peer.py"


def pattern_bytes(size, seed):
    """Incompressible but reproducible bytes."""
    return random.Random(seed).randbytes(size)


def text_page(lines, seed):
    """Compressible Micron text of about `lines` lines."""
    rng = random.Random(seed)
    words = ["mesh", "node", "page", "link", "resource", "micron", "segment", "proof", "window", "hash"]
    body = [">Generated page\n"]
    for i in range(lines):
        body.append(f"{i:06d} " + " ".join(rng.choice(words) for _ in range(8)) + "\n")
    return "".join(body).encode()


# ---------------------------------------------------------------- the reference node

class NomadnetNode:
    """A reference Nomad Network node attached to `rnsd`, serving `pages`
    and `files` (relative path -> bytes) from its page and file storage;
    the pages named in `executable` run as programs, as the node runs them."""

    def __init__(self, rnsd, root, pages, name="Interop Node", files=None, executable=()):
        self.rnsd = rnsd
        self.pages = dict(pages)
        self.dir = root / f"nomadnet-{uuid.uuid4().hex[:6]}"
        storage = self.dir / "storage"
        (storage / "pages").mkdir(parents=True)
        (storage / "files").mkdir(parents=True)
        for folder, entries in (("pages", pages), ("files", files or {})):
            for relative, content in entries.items():
                path = storage / folder / relative
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(content)
                if relative in executable:
                    path.chmod(0o755)
        # A known identity, so the node's destination is known before it starts.
        self.identity = RNS.Identity()
        self.identity.to_file(str(storage / "identity"))
        self.destination = destination_of(self.identity, "nomadnetwork.node").hex()
        (self.dir / "config").write_text(
            "[logging]\nloglevel = 5\ndestination = file\n\n"
            "[client]\nenable_client = no\nannounce_at_start = no\n\n"
            f"[node]\nenable_node = yes\nnode_name = {name}\nannounce_at_start = yes\nannounce_interval = 360\n")
        self.proc = None
        self.log_path = self.dir / "console.log"

    def start(self, timeout=40):
        binary = pathlib.Path(sys.executable).parent / "nomadnet"
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([str(binary), "--daemon", "--console", "--config", str(self.dir),
                                      "--rnsconfig", str(self.rnsd.config_dir)],
                                     stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=self.rnsd.env)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"nomadnet exited with {self.proc.returncode}; see {self.log_path}")
            if b"Nomad Network daemon started" in self.log_path.read_bytes():
                time.sleep(1.0)  # its destination registers with rnsd shortly after
                return
            time.sleep(0.1)
        raise AssertionError(f"nomadnet did not start in time; see {self.log_path}")

    def kill(self):
        """Stops the node abruptly, as a crash or a pulled plug would."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()
        self.proc = None


# ---------------------------------------------------------------- our tool and the reference client

@pytest.fixture(scope="session")
def link_binary():
    path = BUILD_DIR / "bin" / "rns-link"
    if not path.is_file():
        pytest.fail(f"rns-link is not built at {path}: build it (ninja -C {BUILD_DIR} rns-link) "
                    "or point MESHLARK_BUILD_DIR at the build directory")
    return path


class LinkTool:
    """Our rns-link, attached to a given Reticulum configuration directory."""

    def __init__(self, binary, config_dir, log_dir):
        self.binary = binary
        self.config_dir = config_dir
        self.log_dir = log_dir

    def start(self, *args, mtu=None):
        log = self.log_dir / f"rns-link-{uuid.uuid4().hex[:6]}.log"
        common = ["--config", self.config_dir, "--verbose"]
        if mtu:
            common += ["--mtu", mtu]
        return JsonProcess([self.binary, *common, *args], log_path=log)

    def run(self, *args, mtu=None, timeout=120):
        process = self.start(*args, mtu=mtu)
        try:
            code = process.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            code = process.finish()
        process.reader.join(5)
        return code, process.lines


def reference_client(rnsd, *args):
    """The reference stack's client role of link_peer.py, attached to `rnsd`."""
    log = rnsd.root / f"link-peer-{uuid.uuid4().hex[:6]}.log"
    return JsonProcess([sys.executable, LINK_PEER_SCRIPT, "--config", rnsd.config_dir, *args], env=rnsd.env,
                       log_path=log)


def run_reference_client(rnsd, *args, timeout=120):
    """Runs the reference client to its end; returns its exit code and lines."""
    client = reference_client(rnsd, *args)
    try:
        client.proc.wait(timeout)
    except subprocess.TimeoutExpired:
        pass
    return client.finish(), client.lines


def events(lines, name):
    return [line for line in lines if line.get("event") == name]


def one(lines, name):
    found = events(lines, name)
    assert len(found) == 1, f"expected one {name!r} line, got {found}; all lines: {lines}"
    return found[0]


# ---------------------------------------------------------------- fault-injecting proxy

class FaultProxy:
    """Stands between one client and rnsd: listens on the abstract socket of
    its own instance name, connects to rnsd for each client, and passes HDLC
    frames both ways. Link traffic (packets to a link id, and link requests)
    is dropped, duplicated, reordered or delayed on a seeded schedule; other
    packets (announces, path requests) pass untouched so paths still resolve.

    With spare_handshake, the link request, its proof, the RTT packet and
    requests pass untouched too. (A request that overtakes the RTT packet
    meets a responder still in its handshake, which the reference answers with
    silence; sparing them puts the faults on the transfer itself.)
    """

    SPARED_CONTEXTS = {0xFF, 0xFE, 0x09}  # LRPROOF, LRRTT, REQUEST

    def __init__(self, rnsd, root, seed, drop=0.0, duplicate=0.0, reorder=0.0, delay=0.0, max_delay=0.3,
                 spare_handshake=False):
        self.rnsd = rnsd
        self.instance_name = f"meshlark-proxy-{uuid.uuid4().hex[:12]}"
        self.config_dir = root / f"proxy-{uuid.uuid4().hex[:6]}"
        write_config(self.config_dir, self.instance_name, free_port(), free_port())
        self.rng = random.Random(seed)
        self.rng_lock = threading.Lock()
        self.rates = dict(drop=drop, duplicate=duplicate, reorder=reorder, delay=delay)
        self.max_delay = max_delay
        self.spare_handshake = spare_handshake
        self.counts = dict(passed=0, dropped=0, duplicated=0, reordered=0, delayed=0)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(abstract_name(self.instance_name))
        self.server.listen(4)
        self.stopping = False
        self.threads = []
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = self.rnsd.raw_client()
            self.sockets += [client, upstream]
            for source, sink in ((client, upstream), (upstream, client)):
                thread = threading.Thread(target=self._pump, args=(source, sink), daemon=True)
                thread.start()
                self.threads.append(thread)

    def is_faulted(self, frame):
        if len(frame) < 19:
            return False
        flags = frame[0]
        link_request = (flags & 0x03) == 0x02
        if not link_request and (flags & 0x0C) != 0x0C:
            return False
        if self.spare_handshake:
            context = frame[34] if flags & 0x40 else frame[18]
            if link_request or context in self.SPARED_CONTEXTS:
                return False
        return True

    def _decide(self):
        with self.rng_lock:
            roll = {name: self.rng.random() < rate for name, rate in self.rates.items()}
            roll["delay_seconds"] = self.rng.uniform(0.01, self.max_delay)
            roll["overtake_seconds"] = self.rng.uniform(0.005, 0.03)
        return roll

    def _pump(self, source, sink):
        deframer = Deframer()
        send_lock = threading.Lock()

        def send(frame):
            with send_lock:
                try:
                    sink.sendall(hdlc_frame(frame))
                except OSError:
                    pass

        while not self.stopping:
            try:
                data = source.recv(65536)
            except OSError:
                break
            if not data:
                break
            for frame in deframer.feed(data):
                if not self.is_faulted(frame):
                    send(frame)
                    continue
                roll = self._decide()
                if roll["drop"]:
                    self.counts["dropped"] += 1
                    continue
                if roll["delay"]:
                    self.counts["delayed"] += 1
                    threading.Timer(roll["delay_seconds"], send, args=(frame,)).start()
                    continue
                if roll["reorder"]:
                    # Held back briefly, so the frames behind it overtake it.
                    self.counts["reordered"] += 1
                    threading.Timer(roll["overtake_seconds"], send, args=(frame,)).start()
                    continue
                send(frame)
                self.counts["passed"] += 1
                if roll["duplicate"]:
                    self.counts["duplicated"] += 1
                    send(frame)
        try:
            sink.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        self.stopping = True
        self.server.close()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass


def exchange(program, method, path, form=None, timeout=90):
    """One request to meshlark: (status, headers, body bytes). `form`, when
    given, goes as the form field `data` holding it as JSON, as the page's
    script sends a submission."""
    connection = http.client.HTTPConnection("127.0.0.1", program.port, timeout=timeout)
    try:
        headers = {}
        body = None
        if form is not None:
            body = urllib.parse.urlencode({"data": json.dumps(form)})
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()
