"""Load against the running program, through the reference rnsd.

At once: 200 page views of a node that never answers (each held until
meshlark gives up on it), 50 concurrent sends to a reference LXMF peer with
saving on, and announces at 1,000 per second from a raw local client for
MESHLARK_LOAD_SECONDS (default 60; the full run is 300). Meanwhile GET / keeps
answering (its p99 is printed, and written to $MESHLARK_LOAD_REPORT as JSON
when set); afterwards every send is in the store and in messages.json exactly
once, and the resident size comes back to near its idle level.
"""

import json
import os
import threading
import time
import uuid

import RNS

from conftest import hdlc_frame, announce_packet, destination_of
from test_hostile import MeshlarkProgram, Watch

LOAD_SECONDS = float(os.environ.get("MESHLARK_LOAD_SECONDS", "60"))
ANNOUNCES_PER_SECOND = 1000
PAGE_VIEWS = 200
SENDS = 50
NODE_NAME = "nomadnetwork.node"


class Announcer:
    """Announces a pool of destinations round-robin at a steady rate, each
    with a fresh emission time, as many nodes coming and going would."""

    def __init__(self, rnsd, per_second, seconds, pool=5000):
        self.rnsd = rnsd
        self.per_second = per_second
        self.seconds = seconds
        self.identities = [RNS.Identity() for _ in range(pool)]
        self.sent = 0
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        try:
            with self.rnsd.raw_client() as raw:
                began = time.monotonic()
                while time.monotonic() - began < self.seconds:
                    identity = self.identities[self.sent % len(self.identities)]
                    emitted = int(time.time()) + self.sent // len(self.identities)
                    packet, _ = announce_packet(identity, NODE_NAME, app_data=b"Load Node", emitted=emitted)
                    raw.sendall(hdlc_frame(packet))
                    self.sent += 1
                    ahead = self.sent / self.per_second - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
        except Exception as error:  # reported by the test
            self.error = error

    def join(self):
        self.thread.join(self.seconds + 60)


def test_page_views_sends_and_announces_at_once(rnsd, tmp_path):
    peer, ready = rnsd.serve_peer(lxmf_name="Load Peer")
    recipient = ready["lxmf"]["destination"]
    program = MeshlarkProgram(rnsd, tmp_path, settings={"save_messages": True, "display_name": "Load",
                                                        "propagation_node": ""})
    try:
        # A node that is announced and never answers: every view of it waits.
        silent = RNS.Identity()
        silent_hash = destination_of(silent, NODE_NAME).hex()
        silent_link = rnsd.raw_client()
        silent_link.sendall(hdlc_frame(announce_packet(silent, NODE_NAME, app_data=b"Silent Node")[0]))
        deadline = time.monotonic() + 30
        while silent_hash not in program.get("/nodes")[1]:
            assert time.monotonic() < deadline, "the silent node's announce did not arrive"
            time.sleep(0.2)
        time.sleep(2)
        idle_rss = program.rss_mb()

        announcer = Announcer(rnsd, ANNOUNCES_PER_SECOND, LOAD_SECONDS)
        watch = Watch(program, interval=0.1)
        announcer.start()

        views = []
        def view(i):
            try:
                status, body, seconds = program.get(f"/page/{silent_hash}/index.mu?v={i}", timeout=120)
                views.append((status, seconds, "timed out" in body or "failed" in body or "No path" in body))
            except OSError as error:
                views.append((None, 0, repr(error)))

        contents = [f"load message {i} {uuid.uuid4().hex[:8]}" for i in range(SENDS)]
        replies = []
        def send(content):
            try:
                replies.append(program.post("/messages/send", {"to": recipient, "content": content}, timeout=60)[0])
            except OSError as error:
                replies.append(repr(error))

        threads = [threading.Thread(target=view, args=(i,)) for i in range(PAGE_VIEWS)]
        threads += [threading.Thread(target=send, args=(c,)) for c in contents]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(180)
        announcer.join()
        time.sleep(2)
        watch.stop()
        peak_rss = max(watch.rss)

        assert announcer.error is None, announcer.error
        assert program.alive(), program.log()
        assert watch.failures == [], watch.failures[:5]
        assert len(views) == PAGE_VIEWS and all(status == 200 for status, _, _ in views), views[:5]
        assert all(failed for _, _, failed in views), "a view of the silent node did not end in its error"
        assert replies.count(200) == SENDS, replies

        # Every send in the store and in the file, once each.
        status, body, _ = program.get("/api/messages")
        assert status == 200
        stored = [m["content"] for m in json.loads(body)["messages"] if m.get("direction") == "outbound"]
        assert sorted(stored) == sorted(contents)
        saved = json.loads((program.home / ".meshlark" / "messages.json").read_text())
        assert sorted(m["content"] for m in saved if m.get("direction") == "outbound") == sorted(contents)

        # Back to near idle once the load is gone: what stays is the heard
        # nodes, known destinations and paths of the flood (capped), and
        # what the allocator keeps cached.
        # Under AddressSanitizer the shadow memory of every page the heap once
        # touched stays resident, with the allocator's own caches, so the
        # allowance is wider there (measured: idle 61 MB, settled 175 MB).
        allowance = 300 if program.sanitized() else 100
        deadline = time.monotonic() + 60
        while program.rss_mb() > idle_rss + allowance and time.monotonic() < deadline:
            time.sleep(1)
        settled_rss = program.rss_mb()
        assert settled_rss <= idle_rss + allowance, (idle_rss, peak_rss, settled_rss)

        report = {"seconds": LOAD_SECONDS, "announces_sent": announcer.sent,
                  "announce_rate": round(announcer.sent / LOAD_SECONDS), "page_views": PAGE_VIEWS,
                  "sends": SENDS, "get_root_samples": len(watch.latencies),
                  "get_root_p99_ms": round(watch.p99() * 1000, 1),
                  "get_root_max_ms": round(max(watch.latencies) * 1000, 1),
                  "rss_idle_mb": round(idle_rss), "rss_peak_mb": round(peak_rss), "rss_after_mb": round(settled_rss),
                  "nodes_heard": program.get("/nodes")[1].count("<tr") - 1}
        print("\nload:", json.dumps(report))
        if os.environ.get("MESHLARK_LOAD_REPORT"):
            with open(os.environ["MESHLARK_LOAD_REPORT"], "w") as out:
                json.dump(report, out, indent=2)
        silent_link.close()
    finally:
        program.stop()
        peer.finish()
