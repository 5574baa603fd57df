"""Requests beyond a plain page visit, through meshlark itself against a
reference Nomad Network node: a page link that sends fields and variables
(the node runs the page with them in its environment), a file download in
the node's own file response, a refusal read as a page, and an image through
the node's /media handler."""

import base64

import pytest
import RNS

from conftest import Rnsd, wait_until
from link_fixtures import NomadnetNode, exchange
from test_hostile import MeshlarkProgram

# Prints what the node handed it: the reference passes field_* and var_*
# entries of the request data to a page program as environment variables.
FORM_PAGE = b"""#!/bin/sh
echo ">Form answer"
echo "name=[$field_name] colors=[$field_colors] secret=[$field_secret] action=[$var_action]"
"""
# The smallest lossless WebP: one pixel.
WEBP = base64.b64decode("UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==")
FILE_BYTES = bytes(range(256)) * 40
# Served only to the identities in members.mu.allowed; prints who asked.
MEMBERS_PAGE = b"""#!/bin/sh
echo ">Members"
echo "hello [$remote_identity]"
"""
# 2.5 MB, over a download limit of 1 MB.
BIG_FILE_BYTES = bytes(range(256)) * 10240


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    root = tmp_path_factory.mktemp("node-requests")
    rnsd = Rnsd(root)
    rnsd.start()
    node = NomadnetNode(rnsd, root, {"index.mu": b">Index\n", "form.mu": FORM_PAGE, "img/dot.webp": WEBP,
                                     "img/fake.webp": b"<html>not an image</html>", "members.mu": MEMBERS_PAGE},
                        name="Requests Node", files={"report.bin": FILE_BYTES, "big.bin": BIG_FILE_BYTES},
                        executable=("form.mu", "members.mu"))
    node.start()
    yield rnsd, node
    node.stop()
    rnsd.stop()


@pytest.fixture
def program(node, tmp_path):
    rnsd, _ = node
    program = MeshlarkProgram(rnsd, tmp_path)
    yield program
    program.stop()



def test_fields_and_variables_reach_the_node(node, program):
    _, nomad = node
    status, _, body = exchange(program, "POST", f"/page/{nomad.destination}/form.mu",
                               form={"field_name": "Ann", "field_colors": "red,blue", "field_secret": "pw",
                                     "var_action": "save"})
    text = body.decode()
    assert status == 200, text
    assert "name=[Ann] colors=[red,blue] secret=[pw] action=[save]" in text, text
    # A visit without data runs the page with none.
    status, _, body = exchange(program, "GET", f"/page/{nomad.destination}/form.mu")
    assert status == 200
    assert "name=[] colors=[] secret=[] action=[]" in body.decode()


def test_a_file_downloads_with_the_nodes_name(node, program):
    _, nomad = node
    status, headers, body = exchange(program, "GET", f"/file/{nomad.destination}/report.bin")
    assert status == 200, body[:200]
    assert body == FILE_BYTES
    assert headers["Content-Type"] == "application/octet-stream"
    assert headers["Content-Disposition"].startswith('attachment; filename="report.bin"')
    assert headers["X-Content-Type-Options"] == "nosniff"


def test_a_file_over_the_download_limit_is_refused_saying_its_size_and_the_limit(node, tmp_path):
    rnsd, nomad = node
    limited = MeshlarkProgram(rnsd, tmp_path, settings={"max_download_mb": 1})
    try:
        status, headers, body = exchange(limited, "GET", f"/file/{nomad.destination}/big.bin")
        text = body.decode()
        assert status == 200
        assert "Content-Disposition" not in headers
        # The size is the one the node announced: the refusal came from its advertisement.
        assert "The file is 2.5 MB, over the download limit of 1 MB." in text, text[-2000:]
        assert "Largest download (MB)" in text
        # A file within the limit downloads as ever.
        status, _, body = exchange(limited, "GET", f"/file/{nomad.destination}/report.bin")
        assert status == 200
        assert body == FILE_BYTES
    finally:
        limited.stop()


def test_a_missing_file_is_no_download(node, program):
    _, nomad = node
    status, headers, body = exchange(program, "GET", f"/file/{nomad.destination}/missing.bin")
    assert "Content-Disposition" not in headers
    assert status == 200
    assert b"Node returned an empty response." in body or b"failed" in body, body[:300]


def test_images_come_through_the_media_handler(node, program):
    _, nomad = node
    status, headers, body = exchange(program, "GET", f"/media/{nomad.destination}/img/dot.webp")
    assert status == 200, body[:200]
    assert headers["Content-Type"] == "image/webp"
    assert body == WEBP
    status, _, _ = exchange(program, "GET", f"/media/{nomad.destination}/img/fake.webp")
    assert status == 415


def test_a_node_that_serves_members_only_sees_our_identity_once_chosen(node, program):
    _, nomad = node
    identity_file = program.home / ".meshlark" / "identity"
    wait_until(identity_file.is_file, 30, "meshlark's identity file")
    ours = RNS.Identity.from_file(str(identity_file)).hash.hex()
    (nomad.dir / "storage" / "pages" / "members.mu.allowed").write_text(ours + "\n")
    page = f"/page/{nomad.destination}/members.mu"

    status, _, body = exchange(program, "GET", page)
    text = body.decode()
    assert status == 200, text
    assert 'id="not-allowed"' in text and ours in text, text
    assert "hello [" not in text

    status, body, _ = program.request("POST", "/identify", {"hash": nomad.destination, "identify": True})
    assert status == 200, body
    status, _, body = exchange(program, "GET", page)
    text = body.decode()
    assert status == 200, text
    assert f"hello [{ours}]" in text, text
    assert 'id="not-allowed"' not in text
    assert "checked" in text.split('id="identify-node"', 1)[1].split(">", 1)[0]

    # Turned off again, the request goes out anonymous and is refused.
    status, body, _ = program.request("POST", "/identify", {"hash": nomad.destination, "identify": False})
    assert status == 200, body
    status, _, body = exchange(program, "GET", page)
    assert 'id="not-allowed"' in body.decode()
