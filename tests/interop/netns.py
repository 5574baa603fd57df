"""Two hosts on one machine for the own-instance tests: a pair of network
namespaces joined by a veth pair, made and removed by the test itself under
unique names. Each host has its own loopback, its own abstract socket names
(so no shared instance of another host or of the machine is seen) and one
link to the other, with an IPv6 link-local address (duplicate address
detection off, so it is usable at once) and an IPv4 address in 10.x.y.0/24.
"""

import os
import random
import subprocess
import time
import uuid

import pytest


def _ip(*args, check=True):
    return subprocess.run(["ip", *map(str, args)], check=check, capture_output=True, text=True)


def netns_unavailable():
    """Why network namespaces cannot be made here, or None."""
    probe = f"mlk-probe-{uuid.uuid4().hex[:8]}"
    try:
        result = _ip("netns", "add", probe, check=False)
    except FileNotFoundError:
        return "the ip command (iproute2) is not installed"
    if result.returncode != 0:
        return f"cannot create a network namespace ({result.stderr.strip()}); this needs root or CAP_SYS_ADMIN"
    _ip("netns", "del", probe, check=False)
    return None


class Host:
    def __init__(self, namespace, device, ipv4):
        self.namespace = namespace
        self.device = device
        self.ipv4 = ipv4

    def command(self, *args):
        """The argument list that runs `args` on this host."""
        return ["ip", "netns", "exec", self.namespace, *map(str, args)]

    def run(self, *args, check=True, timeout=30):
        return subprocess.run(self.command(*args), check=check, capture_output=True, text=True, timeout=timeout)

    def link_local(self):
        shown = self.run("ip", "-6", "-o", "addr", "show", "dev", self.device, "scope", "link").stdout
        for line in shown.splitlines():
            if "tentative" not in line:
                for word in line.split():
                    if word.startswith("fe80:"):
                        return word.split("/")[0]
        return None


class HostPair:
    """Hosts `a` and `b`; close() removes both namespaces and with them the link."""

    def __init__(self):
        tag = uuid.uuid4().hex[:8]
        subnet = f"10.{random.randint(64, 250)}.{random.randint(1, 250)}"
        self.names = [f"mlk-a-{tag}", f"mlk-b-{tag}"]
        devices = [f"mla{tag}", f"mlb{tag}"]  # device names are at most 15 characters
        for name in self.names:
            _ip("netns", "add", name)
        try:
            _ip("link", "add", devices[0], "type", "veth", "peer", "name", devices[1])
            self.a = Host(self.names[0], devices[0], f"{subnet}.1")
            self.b = Host(self.names[1], devices[1], f"{subnet}.2")
            for host in (self.a, self.b):
                _ip("link", "set", host.device, "netns", host.namespace)
                host.run("sh", "-c", f"echo 0 > /proc/sys/net/ipv6/conf/{host.device}/accept_dad")
                host.run("ip", "link", "set", "lo", "up")
                host.run("ip", "addr", "add", f"{host.ipv4}/24", "dev", host.device)
                host.run("ip", "link", "set", host.device, "up")
            deadline = time.monotonic() + 15
            while not (self.a.link_local() and self.b.link_local()):
                if time.monotonic() > deadline:
                    raise AssertionError("the veth link got no usable IPv6 link-local addresses")
                time.sleep(0.1)
        except BaseException:
            self.close()
            raise

    def close(self):
        for name in self.names:
            _ip("netns", "del", name, check=False)


@pytest.fixture
def hosts():
    reason = netns_unavailable()
    if reason:
        pytest.skip(reason)
    pair = HostPair()
    yield pair
    pair.close()
