"""Links kept for the next request to a node, seen from a reference Nomad
Network node. The node hands a page program the id of the link its request
came over, so two requests on one link print the same id and two links two
ids. Requests from the page shown (here partials) always reuse the link;
plain visits open a link each unless the reuse_links setting is on."""

import re

import pytest

from conftest import Rnsd
from link_fixtures import NomadnetNode, exchange
from test_hostile import MeshlarkProgram

LINK_PAGE = b"""#!/bin/sh
echo ">Link"
echo "seen over $link_id"
"""


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    root = tmp_path_factory.mktemp("link-reuse")
    rnsd = Rnsd(root)
    rnsd.start()
    node = NomadnetNode(rnsd, root, {"index.mu": b">Index\n", "link.mu": LINK_PAGE}, name="Reuse Node",
                        executable=("link.mu",))
    node.start()
    yield rnsd, node
    node.stop()
    rnsd.stop()


def link_id(program, method, path, form=None):
    """The id of the link the node saw the request on."""
    status, _, body = exchange(program, method, path, form)
    text = body.decode("utf-8", "replace")
    assert status == 200, text[:500]
    found = re.search(r"seen over ([0-9a-f]{32})", text)
    assert found, text[:500]
    return found.group(1)


@pytest.mark.parametrize("reuse_links", [False, True], ids=["visits-own-links", "visits-reuse"])
def test_requests_ride_one_link_when_kept(node, tmp_path, reuse_links):
    rnsd, nomad = node
    program = MeshlarkProgram(rnsd, tmp_path)
    try:
        status, body, _ = program.post("/messages/settings", {"reuse_links": reuse_links})
        assert status == 200, body
        visit = f"/page/{nomad.destination}/link.mu"
        partial = f"/partial/{nomad.destination}/page/link.mu"
        visits = [link_id(program, "GET", visit) for _ in range(2)]
        partials = [link_id(program, "POST", partial, {"var_pid": "p"}) for _ in range(2)]
        # Partials (and their refreshes) always share the link to the node.
        assert partials[0] == partials[1]
        if reuse_links:
            # Visits keep their link too, and the partial rides the same one.
            assert visits[0] == visits[1] == partials[0]
        else:
            assert visits[0] != visits[1]
            assert partials[0] not in visits
    finally:
        program.stop()

