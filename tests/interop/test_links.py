"""Our stack as the responder, with the reference stack as the client: links
to our destination, requests (answered as one packet or as a resource, and a
request large enough to travel as a resource itself), identification, packet
proofs, and a resource we push. Then our client through a fault-injecting
proxy: transfers complete, or fail cleanly, never hang.
"""

import hashlib
import zlib

import pytest
import RNS

from conftest import Rnsd
from link_fixtures import (FaultProxy, LinkTool, NomadnetNode, events, link_binary, one, pattern_bytes,  # noqa: F401
                           run_reference_client, text_page)

SERVED = {
    "small.mu": b">Served by our stack\n",
    "large.mu": text_page(12_000, seed=11),          # a compressed response resource
    "huge.mu": pattern_bytes(1_500_000, seed=12),    # two segments
}


@pytest.fixture
def our_node(link_binary, rnsd, tmp_path):
    pages = tmp_path / "pages"
    pages.mkdir()
    for name, content in SERVED.items():
        (pages / name).write_bytes(content)
    tool = LinkTool(link_binary, rnsd.config_dir, tmp_path)

    def start(*extra):
        process = tool.start("serve", "--identity", tmp_path / "node_identity", "--pages", pages, *extra)
        ready = process.wait_for(lambda l: l.get("event") == "ready", 20, "our node ready")
        process.wait_for(lambda l: l.get("event") == "announced", 20, "our node announced")
        return process, ready["destination"]

    started = []

    def starter(*extra):
        process, destination = start(*extra)
        started.append(process)
        return process, destination

    yield starter
    for process in started:
        process.finish()


def test_reference_client_requests_pages_of_every_size(rnsd, our_node):
    node, destination = our_node()
    code, lines = run_reference_client(rnsd, "client", "--destination", destination,
                                       *[arg for name in SERVED for arg in ("--request", f"/page/{name}")])
    assert code == 0, lines
    responses = {line["path"]: line for line in events(lines, "response")}
    for name, content in SERVED.items():
        response = responses[f"/page/{name}"]
        assert response["kind"] == "bytes"
        assert response["size"] == len(content)
        assert response["sha256"] == hashlib.sha256(content).hexdigest()
    assert {line["path"] for line in events(node.lines, "request")} == {f"/page/{name}" for name in SERVED}


def test_reference_client_sends_a_request_as_a_resource_and_identifies(rnsd, our_node, tmp_path):
    node, destination = our_node()
    identity = RNS.Identity()
    identity.to_file(str(tmp_path / "client_identity"))
    code, lines = run_reference_client(rnsd, "client", "--destination", destination, "--identify",
                                       tmp_path / "client_identity", "--echo-size", 3000)
    assert code == 0, lines
    echo = one(lines, "response")
    assert echo["path"] == "/echo" and echo["echoed"] is True
    assert one(node.lines, "identified")["identity"] == identity.hash.hex()
    request = one(node.lines, "request")
    assert request["identified"] == identity.hash.hex()
    assert request["size"] > 3000  # packed bin of 3000 bytes: the request travelled as a resource


def test_packets_to_our_destination_are_proven(rnsd, our_node):
    node, destination = our_node("--prove-all")
    code, lines = run_reference_client(rnsd, "client", "--destination", destination, "--packet",
                                       "hello over a link")
    assert code == 0 and events(lines, "packet_delivered"), (lines, node.lines)
    assert {line["text"] for line in events(node.lines, "packet")} == {"hello over a link"}


@pytest.mark.parametrize("size", [200, 600_000, 2_200_000])
def test_reference_client_receives_resources_we_push(rnsd, our_node, size):
    node, destination = our_node("--push-resource", size)
    code, lines = run_reference_client(rnsd, "client", "--destination", destination, "--accept-resources",
                                       "--timeout", 30)
    assert code == 0, lines
    received = one(lines, "resource")
    concluded = node.wait_for(lambda l: l.get("event") == "resource_concluded", 30, "resource concluded")
    assert concluded["status"] == "complete"
    assert received["size"] == size
    assert received["sha256"] == concluded["sha256"]
    assert received["metadata"] == repr("push")


# ---------------------------------------------------------------- through a fault-injecting proxy

@pytest.fixture(scope="module")
def faulty_mesh(tmp_path_factory):
    root = tmp_path_factory.mktemp("faults")
    rnsd = Rnsd(root)
    rnsd.start()
    node = NomadnetNode(rnsd, root, {"small.mu": b">Small\n", "large.mu": text_page(12_000, seed=21),
                                     "huge.mu": pattern_bytes(1_300_000, seed=22)})
    node.start()
    yield rnsd, node, root
    node.stop()
    rnsd.stop()


# Faults on the transfer (the handshake and the request are spared): the
# lossless ones must not stop a fetch, drops may, but only cleanly.
TRANSFER_FAULTS = {
    "drop": dict(drop=0.05),
    "duplicate": dict(duplicate=0.2),
    "reorder": dict(reorder=0.2),
    "delay": dict(delay=0.1, max_delay=0.4),
    "everything": dict(drop=0.03, duplicate=0.05, reorder=0.05, delay=0.05),
}


def fetch_through(faulty_mesh, link_binary, tmp_path, page, seed, **faults):
    rnsd, node, root = faulty_mesh
    proxy = FaultProxy(rnsd, root, seed=seed, **faults)
    try:
        tool = LinkTool(link_binary, proxy.config_dir, tmp_path)
        code, lines = tool.run("fetch", "--destination", node.destination, "--path", f"/page/{page}",
                               "--timeout", 15, "--wait", 100, mtu=500, timeout=150)
    finally:
        proxy.close()
    assert not events(lines, "fetch_timeout"), f"no outcome in time (seed {seed}): {lines}"
    responses = events(lines, "response")
    if code == 0:
        assert len(responses) == 1
        assert responses[0]["sha256"] == hashlib.sha256(node.pages[page]).hexdigest(), f"seed {seed}"
    else:
        # A clean failure: the request failed or the link closed, nothing half-delivered.
        assert not responses
        assert events(lines, "request_failed") or events(lines, "link_closed"), f"seed {seed}: {lines}"
    return code, proxy.counts


@pytest.mark.parametrize("fault", list(TRANSFER_FAULTS))
@pytest.mark.parametrize("page", ["small.mu", "large.mu", "huge.mu"])
def test_transfer_through_faults_completes_or_fails_cleanly(faulty_mesh, link_binary, tmp_path, fault, page):
    seed = zlib.crc32(f"{fault}/{page}".encode())
    faults = TRANSFER_FAULTS[fault]
    code, counts = fetch_through(faulty_mesh, link_binary, tmp_path, page, seed, spare_handshake=True, **faults)
    if "drop" not in faults:
        assert code == 0, f"seed {seed}, {counts}"


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_handshake_and_transfer_through_faults_fail_cleanly_at_worst(faulty_mesh, link_binary, tmp_path, seed):
    fetch_through(faulty_mesh, link_binary, tmp_path, "large.mu", seed, drop=0.1, duplicate=0.1, reorder=0.1,
                  delay=0.1)
