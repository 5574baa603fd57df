"""Our stack fetching pages from a reference Nomad Network node through a
reference rnsd: links, requests, responses as one packet or as a resource
(compressed, several segments), a missing page, and a node that dies halfway.

Each fetch goes through the app's seam exactly as the page fetcher makes it,
with both link MTUs our stack may use: 500 (the network's), where a page of
more than 431 bytes comes as a resource of 464-byte parts, and the local
interface's 262144, where only pages beyond 262063 bytes do.
"""

import hashlib
import time

import pytest

from conftest import Rnsd
from link_fixtures import NomadnetNode, events, link_binary, one, pattern_bytes, text_page, LinkTool  # noqa: F401

SMALL = b">Interop index\n\nHello from a reference node. `!Bold`! and `_underline`_.\n"
PAGES = {
    "index.mu": SMALL,
    "empty.mu": b"",
    "sub/dir/deep.mu": b">Deep\n\nTwo directories down.\n",
    "binary.mu": bytes(range(256)) * 2,                  # not UTF-8: still bytes on the wire
    "large.mu": text_page(12_000, seed=1),               # ~600 KB, compresses well
    "huge.mu": pattern_bytes(2_500_000, seed=2),         # incompressible, three 1 MiB segments
}
MTUS = [500, 262144]


@pytest.fixture(scope="module")
def page_node(tmp_path_factory):
    root = tmp_path_factory.mktemp("pages")
    rnsd = Rnsd(root)
    rnsd.start()
    node = NomadnetNode(rnsd, root, PAGES)
    node.start()
    yield rnsd, node
    node.stop()
    rnsd.stop()


@pytest.fixture
def our_client(link_binary, page_node, tmp_path):
    rnsd, _ = page_node
    return LinkTool(link_binary, rnsd.config_dir, tmp_path)


@pytest.mark.parametrize("mtu", MTUS)
@pytest.mark.parametrize("page", list(PAGES))
def test_fetches_page(page_node, our_client, page, mtu):
    _, node = page_node
    code, lines = our_client.run("fetch", "--destination", node.destination, "--path", f"/page/{page}", mtu=mtu)
    assert code == 0, lines
    established = one(lines, "link_established")
    assert established["mtu"] == mtu
    response = one(lines, "response")
    content = PAGES[page]
    assert response["kind"] == "bytes"
    assert response["size"] == len(content)
    assert response["sha256"] == hashlib.sha256(content).hexdigest()


def test_small_page_text_arrives_intact(page_node, our_client):
    _, node = page_node
    code, lines = our_client.run("fetch", "--destination", node.destination, "--path", "/page/index.mu")
    assert code == 0, lines
    assert one(lines, "response")["text"] == SMALL.decode()


def test_repeated_fetches_each_open_a_new_link(page_node, our_client):
    _, node = page_node
    code, lines = our_client.run("fetch", "--destination", node.destination, "--path", "/page/index.mu",
                                 "--repeat", 3)
    assert code == 0, lines
    assert len(events(lines, "response")) == 3
    assert len({line["link_id"] for line in events(lines, "link_established")}) == 3


def test_missing_page_fails_when_the_timeout_runs_out(page_node, our_client):
    # The node sends nothing at all for a path it does not serve.
    _, node = page_node
    code, lines = our_client.run("fetch", "--destination", node.destination, "--path", "/page/missing.mu",
                                 "--timeout", 4)
    assert code == 1, lines
    failed = one(lines, "request_failed")
    assert 4 <= failed["seconds"] <= 6
    assert not events(lines, "response")
    # The link itself stayed up: it closes only when the tool ends, after the failure.
    assert all(closed["t"] > failed["t"] for closed in events(lines, "link_closed"))


def test_unknown_destination_has_no_path(page_node, our_client):
    code, lines = our_client.run("fetch", "--destination", "00112233445566778899aabbccddeeff")
    assert code == 1
    assert one(lines, "path")["found"] is False


def test_node_stopped_halfway_ends_the_fetch_within_bounds(link_binary, tmp_path):
    """The node dies while sending a large response: the fetch ends in a
    failure (the link goes stale and closes), never in a hang."""
    rnsd = Rnsd(tmp_path)
    rnsd.start()
    node = NomadnetNode(rnsd, tmp_path, {"stream.mu": pattern_bytes(12_000_000, seed=3)})
    try:
        node.start()
        tool = LinkTool(link_binary, rnsd.config_dir, tmp_path)
        fetch = tool.start("fetch", "--destination", node.destination, "--path", "/page/stream.mu",
                           "--timeout", 15, "--wait", 90, "--max-response-size", 16_000_000, mtu=500)
        fetch.wait_for(lambda l: l.get("event") == "link_established", 30, "link established")
        time.sleep(1.5)
        assert fetch.proc.poll() is None, "the transfer ended before the node could be stopped"
        node.kill()
        killed = time.monotonic()
        end = fetch.wait_for(lambda l: l.get("event") in ("link_closed", "request_failed", "response",
                                                          "fetch_timeout"), 60, "end of the fetch")
        ended = time.monotonic()
        assert end["event"] in ("link_closed", "request_failed"), fetch.lines
        # Stale after 2 keepalives (5 s each on loopback), closed 5 s later.
        assert ended - killed < 30
        assert fetch.finish() in (0, 1)
    finally:
        node.stop()
        rnsd.stop()
