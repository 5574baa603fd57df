"""Another web site pointing the browser at meshlark's page routes (an image,
a frame, a script tag): the browser marks such requests "cross-site" or
"same-site", and meshlark refuses them before anything reaches the mesh, so
the node they name never sees a link. The same request from meshlark's own
page (as a control) opens a link and shows the node's page."""

from test_hostile import MeshlarkProgram


def test_page_requests_from_other_sites_open_no_link(rnsd, tmp_path):
    peer, ready = rnsd.serve_peer(node_name="Cross Site Node")
    program = None
    try:
        peer.wait_for(lambda l: l.get("event") == "announced", 20, "peer announce")
        node = ready["node"]["destination"]
        program = MeshlarkProgram(rnsd, tmp_path)
        for route in (f"/page/{node}/index.mu", f"/page/{node}", f"/raw/{node}/index.mu",
                      f"/go?addr={node}"):
            for site in ("cross-site", "same-site"):
                status, body, _ = program.get(route, headers={"Sec-Fetch-Site": site})
                assert status == 403, (route, site, body)

        status, body, _ = program.get(f"/page/{node}/index.mu", timeout=90,
                                      headers={"Sec-Fetch-Site": "same-origin"})
        assert status == 200
        assert "Served by the reference peer." in body, body
        peer.wait_for(lambda l: l.get("event") == "link_established", 20, "the control's link")
        # The one link the node saw is the control's: none came from the refused requests.
        assert len(peer.events("link_established")) == 1, peer.events("link_established")
    finally:
        if program is not None:
            program.stop()
        peer.send("quit")
        peer.finish()
