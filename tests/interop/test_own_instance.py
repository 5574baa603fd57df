"""Meshlark on a machine without rnsd: it runs a Reticulum instance of its own
on the interfaces of the Reticulum config and reaches reference nodes on
another host.

Two hosts are two network namespaces joined by a veth pair (netns.py). On
host A a reference rnsd carries a reference Nomad Network node (a local
client of it) onto the link; on host B meshlark runs alone:

  - with no Reticulum config at all, i.e. the reference's default config and
    its AutoInterface (IPv6 link-local multicast discovery, UDP data);
  - with a TCPClientInterface to rnsd's TCPServerInterface, across a restart
    of the server side.

In both, meshlark says on the console that it runs its own instance with
which interfaces, hears the node's announce (the node shows in /nodes) and
fetches the node's page (/raw).

The other way round, our stack's rns-link serves from its own instance on a
TCPServerInterface, and a reference client on the other host finds it by a
path request, links to it, identifies and makes a request.
"""

import json
import os
import pathlib
import re
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, JsonProcess, interrupt
from link_fixtures import LINK_PEER_SCRIPT, NomadnetNode, events, one, pattern_bytes
from netns import hosts  # noqa: F401

PAGE = b">Own instance\n\nServed across the link by a reference node.\n"
PAGE_AFTER_RESTART = b">Own instance\n\nServed again after the server came back.\n"
# Larger than one packet: a resource in parts as large as the link's MTU allows.
LARGE_PAGE = pattern_bytes(30_000, seed=13).hex().encode()
TCP_PORT = 4242
PYTHON_BIN = pathlib.Path(sys.executable).parent


def wait_for(condition, timeout, what, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} within {timeout} s")
        time.sleep(interval)


class HostRnsd:
    """The reference rnsd on a host, with the given [interfaces] text."""

    def __init__(self, host, root, interfaces):
        self.host = host
        self.root = root
        self.config_dir = root / "rnsd"
        self.config_dir.mkdir(parents=True, exist_ok=True)
        # The host is private: the default instance name is nobody else's.
        (self.config_dir / "config").write_text(
            "[reticulum]\n  enable_transport = No\n  share_instance = Yes\n  panic_on_interface_error = No\n"
            "\n[logging]\n  loglevel = 6\n\n[interfaces]\n" + interfaces)
        self.home = root / "rnsd-home"
        self.home.mkdir(exist_ok=True)
        self.env = dict(os.environ, HOME=str(self.home))
        self.proc = None
        self.starts = 0

    def log_path(self):
        return self.root / f"rnsd-{self.starts}.log"

    def start(self, timeout=30):
        self.starts += 1
        with open(self.log_path(), "ab") as log:
            self.proc = subprocess.Popen(self.host.command(PYTHON_BIN / "rnsd", "--config", self.config_dir),
                                         stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=self.env)
        wait_for(lambda: self.proc.poll() is not None or b"Started rnsd" in self.log_path().read_bytes(), timeout,
                 f"rnsd did not start; see {self.log_path()}")
        assert self.proc.poll() is None, f"rnsd exited; see {self.log_path()}"

    def stop(self):
        interrupt(self.proc)
        self.proc = None


class HostNomadnetNode(NomadnetNode):
    """The reference Nomad Network node, a local client of rnsd on its host."""

    def __init__(self, rnsd, root, pages):
        super().__init__(rnsd, root, pages)
        self.host = rnsd.host

    def set_page(self, relative, content):
        (self.dir / "storage" / "pages" / relative).write_bytes(content)

    def start(self, timeout=40):
        self.log_path.write_bytes(b"")
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                self.host.command(PYTHON_BIN / "nomadnet", "--daemon", "--console", "--config", self.dir,
                                  "--rnsconfig", self.rnsd.config_dir),
                stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=self.rnsd.env)
        wait_for(lambda: self.proc.poll() is not None or b"Nomad Network daemon started" in self.log_path.read_bytes(),
                 timeout, f"nomadnet did not start; see {self.log_path}")
        assert self.proc.poll() is None, f"nomadnet exited; see {self.log_path}"


class HostMeshlark:
    """meshlark on a host, with a private HOME holding `reticulum_config` (or nothing)."""

    PORT = 5000  # the host has a loopback of its own

    def __init__(self, host, root, reticulum_config=None):
        self.binary = BUILD_DIR / "bin" / "meshlark"
        if not self.binary.is_file():
            pytest.fail(f"meshlark is not built at {self.binary}: build it (ninja -C {BUILD_DIR} meshlark) "
                        "or point MESHLARK_BUILD_DIR at the build directory")
        self.host = host
        self.home = root / "meshlark-home"
        self.home.mkdir(parents=True)
        if reticulum_config is not None:
            (self.home / ".reticulum").mkdir()
            (self.home / ".reticulum" / "config").write_text(reticulum_config)
        self.log_path = root / "meshlark.log"
        env = dict(os.environ, HOME=str(self.home), MESHLARK_NO_BROWSER="1")
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.host.command(self.binary, "--port", self.PORT), stdout=log,
                                         stderr=log, stdin=subprocess.DEVNULL, env=env)
        wait_for(lambda: self.proc.poll() is not None or "Reticulum ready" in self.log(), 30,
                 "meshlark did not become ready")
        assert self.proc.poll() is None, f"meshlark exited:\n{self.log()}"

    def log(self):
        return self.log_path.read_text(errors="replace")

    def console_lines(self, prefix="[Meshlark] Reticulum: "):
        return [line for line in self.log().splitlines() if line.startswith(prefix)]

    def get(self, path, timeout=60):
        """(status, body) of a GET on meshlark's loopback, from inside its host."""
        script = ("import json, sys, urllib.request, urllib.error\n"
                  "try:\n"
                  f"    r = urllib.request.urlopen('http://127.0.0.1:{self.PORT}' + sys.argv[1], timeout={timeout})\n"
                  "    print(json.dumps([r.status, r.read().decode('utf-8', 'replace')]))\n"
                  "except urllib.error.HTTPError as e:\n"
                  "    print(json.dumps([e.code, e.read().decode('utf-8', 'replace')]))\n")
        result = self.host.run(sys.executable, "-c", script, path, timeout=timeout + 10)
        return json.loads(result.stdout)

    def announce_count(self, destination):
        status, body = self.get("/nodes")
        assert status == 200
        found = re.search(r'node-count">(\d+)</span></td>\s*<td><a class="visit-btn" href="[^"]*' + destination, body)
        return int(found.group(1)) if found else 0

    def fetch_page(self, destination, page="index.mu", timeout=90):
        status, body = self.get(f"/raw/{destination}/{page}", timeout=timeout)
        assert status == 200, body
        return body

    def stop(self):
        interrupt(self.proc)


@pytest.fixture
def running():
    """Stops what a test started, last started first, whatever the outcome."""
    started = []
    yield started
    for thing in reversed(started):
        thing.stop()


def test_default_config_reaches_a_reference_node_over_auto_interface(hosts, tmp_path, running):  # noqa: F811
    rnsd = HostRnsd(hosts.a, tmp_path / "a",
                    "  [[Default Interface]]\n    type = AutoInterface\n    enabled = Yes\n")
    rnsd.start()
    running.append(rnsd)
    meshlark = HostMeshlark(hosts.b, tmp_path / "b")  # no Reticulum config: the reference's default
    running.append(meshlark)

    mode = meshlark.console_lines()
    assert len(mode) == 1, meshlark.log()
    assert "own instance with AutoInterface[Default Interface] on " + hosts.b.device in mode[0], mode
    assert "no shared instance answered" in mode[0] and "not a transport node, not shared" in mode[0], mode
    assert "default config (no config file)" in mode[0], mode

    # Both sides have heard each other's discovery before the node announces.
    wait_for(lambda: f"added peer {hosts.b.link_local()}" in rnsd.log_path().read_text(errors="replace"), 20,
             "the reference AutoInterface did not peer with meshlark")
    node = HostNomadnetNode(rnsd, tmp_path / "a", {"index.mu": PAGE, "large.mu": LARGE_PAGE})
    node.start()
    running.append(node)

    wait_for(lambda: meshlark.announce_count(node.destination) >= 1, 40,
             "meshlark did not hear the node's announce")
    assert meshlark.fetch_page(node.destination) == PAGE.decode()
    # Every packet of the transfer fits a UDP datagram of the AutoInterface.
    assert meshlark.fetch_page(node.destination, "large.mu") == LARGE_PAGE.decode()


def test_tcp_client_interface_reaches_a_reference_server_across_its_restart(hosts, tmp_path, running):  # noqa: F811
    rnsd = HostRnsd(hosts.a, tmp_path / "a",
                    "  [[Server]]\n    type = TCPServerInterface\n    enabled = Yes\n"
                    f"    listen_ip = {hosts.a.ipv4}\n    listen_port = {TCP_PORT}\n")
    rnsd.start()
    running.append(rnsd)
    meshlark = HostMeshlark(hosts.b, tmp_path / "b", reticulum_config=(
        "[reticulum]\n  share_instance = Yes\n\n[interfaces]\n"
        f"  [[Backbone]]\n    type = TCPClientInterface\n    enabled = yes\n"
        f"    target_host = {hosts.a.ipv4}\n    target_port = {TCP_PORT}\n"
        "  [[Radio]]\n    type = RNodeInterface\n    enabled = yes\n    port = /dev/ttyUSB0\n"))
    running.append(meshlark)

    mode = meshlark.console_lines()
    assert len(mode) == 2, meshlark.log()
    assert f"own instance with TCPInterface[Backbone/{hosts.a.ipv4}:{TCP_PORT}]" in mode[0], mode
    assert 'Skipped interface "Radio" (RNodeInterface): this interface type is not supported' in mode[1], mode

    wait_for(lambda: "Connected TCPInterface[Backbone" in meshlark.log(), 20, "meshlark did not connect")
    node = HostNomadnetNode(rnsd, tmp_path / "a", {"index.mu": PAGE})
    node.start()
    running.append(node)
    wait_for(lambda: meshlark.announce_count(node.destination) == 1, 40, "meshlark did not hear the node's announce")
    assert meshlark.fetch_page(node.destination) == PAGE.decode()

    # The server side goes down and comes back: meshlark reconnects by itself,
    # hears the node announce again and fetches the page as it is now.
    node.stop()
    rnsd.stop()
    wait_for(lambda: "The connection of TCPInterface[Backbone" in meshlark.log(), 30,
             "meshlark did not notice the server going away")
    rnsd.start()
    wait_for(lambda: "Reconnected TCPInterface[Backbone" in meshlark.log(), 30, "meshlark did not reconnect")
    node.set_page("index.mu", PAGE_AFTER_RESTART)
    node.start()
    wait_for(lambda: meshlark.announce_count(node.destination) == 2, 40,
             "meshlark did not hear the node's announce after the restart")
    assert meshlark.fetch_page(node.destination) == PAGE_AFTER_RESTART.decode()


def test_own_instance_serves_a_reference_client_over_tcp_server_interface(hosts, tmp_path, running):  # noqa: F811
    link_binary = BUILD_DIR / "bin" / "rns-link"
    if not link_binary.is_file():
        pytest.fail(f"rns-link is not built at {link_binary}: build it (ninja -C {BUILD_DIR} rns-link)")
    ours = tmp_path / "b" / "reticulum"
    ours.mkdir(parents=True)
    (ours / "config").write_text(
        "[reticulum]\n[interfaces]\n  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
        f"    listen_ip = {hosts.b.ipv4}\n    listen_port = {TCP_PORT}\n")
    pages = tmp_path / "b" / "pages"
    pages.mkdir()
    (pages / "index.mu").write_bytes(PAGE)
    server = JsonProcess(hosts.b.command(link_binary, "--config", ours, "--verbose", "serve",
                                         "--identity", tmp_path / "b" / "identity", "--pages", pages),
                         stdin=True, log_path=tmp_path / "b" / "rns-link.log")

    class Stop:
        def stop(self):
            server.finish()
    running.append(Stop())
    destination = server.wait_for(lambda l: l.get("event") == "ready", 20, "rns-link ready")["destination"]

    theirs = tmp_path / "a" / "reticulum"
    theirs.mkdir(parents=True)
    (theirs / "config").write_text(
        "[reticulum]\n  share_instance = No\n[logging]\n  loglevel = 6\n[interfaces]\n"
        "  [[Uplink]]\n    type = TCPClientInterface\n    enabled = yes\n"
        f"    target_host = {hosts.b.ipv4}\n    target_port = {TCP_PORT}\n")
    identity = tmp_path / "a" / "client_identity"
    import RNS
    RNS.Identity().to_file(str(identity))
    # The request is sent as a resource, larger than the link's MTU: the
    # reference client registers a request only after sending it, and over a
    # direct link an answer to a one-packet request can come back before
    # that, to be dropped by the client.
    client = JsonProcess(hosts.a.command(sys.executable, LINK_PEER_SCRIPT, "--config", theirs, "client",
                                         "--destination", destination, "--identify", identity,
                                         "--echo-size", 40_000, "--timeout", 30),
                         env=dict(os.environ, HOME=str(tmp_path / "a")), log_path=tmp_path / "a" / "link-peer.log")
    try:
        code = client.proc.wait(120)
    finally:
        client.finish()
    lines = client.lines
    assert code == 0, (lines, server.lines)
    assert one(lines, "path")  # found by a path request our own instance answered
    echo = one(lines, "response")
    assert echo["path"] == "/echo" and echo["echoed"] is True, lines
    request = one(server.lines, "request")
    assert request["size"] > 40_000  # it came as a resource, and went back as one
    assert request["identified"] == RNS.Identity.from_file(str(identity)).hash.hex()
