"""Hostile mesh input against the running program.

A raw local client of the reference rnsd floods meshlark with malformed
packets, forged announces (bad signatures, wrong destination hashes, swapped
app data), unanswerable link requests and, over real links opened by a
reference client, resource advertisements far over any limit, while honest
announces arrive in the same flood. meshlark keeps serving HTTP, its memory
stays bounded, and every honest node is on the /nodes view under its own
name. One link flooded with plausible advertisements costs little memory
too: meshlark takes a few transfers at a time and refuses the rest.

Run as a script, this file is also the reference client that advertises the
resources (one Reticulum instance per process, as the reference allows).
"""

import http.client
import json
import os
import pathlib
import random
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

if __name__ != "__main__":
    import pytest
    import RNS
    from conftest import BUILD_DIR, Deframer, Rnsd, announce_packet, destination_of, hdlc_frame, name_hash, free_port, interrupt


# ---------------------------------------------------------------- the program

class MeshlarkProgram:
    """meshlark itself, attached to the test's rnsd through a private HOME."""

    def __init__(self, rnsd, root, args=(), settings=None):
        self.binary = BUILD_DIR / "bin" / "meshlark"
        if not self.binary.is_file():
            pytest.fail(f"meshlark is not built at {self.binary}: build it (ninja -C {BUILD_DIR} meshlark) "
                        "or point MESHLARK_BUILD_DIR at the build directory")
        self.home = root / "meshlark-home"
        (self.home / ".reticulum").mkdir(parents=True, exist_ok=True)
        (self.home / ".reticulum" / "config").write_text((rnsd.config_dir / "config").read_text())
        if settings is not None:
            (self.home / ".meshlark").mkdir(mode=0o700, exist_ok=True)
            (self.home / ".meshlark" / "settings.json").write_text(json.dumps(settings))
        self.port = free_port()
        self.log_path = root / "meshlark.log"
        env = dict(os.environ)
        env["HOME"] = str(self.home)
        env["MESHLARK_NO_BROWSER"] = "1"
        # Under AddressSanitizer, freed memory waits in a quarantine (256 MB by
        # default) that would read as growth; keep it small so the resident
        # size tracks what the program holds.
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=16:detect_leaks=0"
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([str(self.binary), "--port", str(self.port), *args], stdout=log,
                                         stderr=log, stdin=subprocess.DEVNULL, env=env)
        self.wait_ready()

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            assert self.proc.poll() is None, f"meshlark exited with {self.proc.returncode}:\n{self.log()}"
            if "Reticulum ready" in self.log():
                try:
                    if self.get("/about")[0] == 200:
                        return
                except OSError:
                    pass
            time.sleep(0.1)
        raise AssertionError(f"meshlark did not become ready within {timeout} s:\n{self.log()}")

    def request(self, method, path, body=None, timeout=30, headers=None):
        """(status, body text, seconds taken)."""
        began = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = dict(headers or {})
            if body is not None:
                headers["Content-Type"] = "application/json"
            connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace"), time.monotonic() - began
        finally:
            connection.close()

    def get(self, path, timeout=30, headers=None):
        return self.request("GET", path, timeout=timeout, headers=headers)

    def post(self, path, body, timeout=30):
        return self.request("POST", path, body, timeout=timeout)

    def sanitized(self):
        """True when the program runs under AddressSanitizer (its runtime is mapped)."""
        with open(f"/proc/{self.proc.pid}/maps") as maps:
            return any("libasan" in line for line in maps)

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        raise AssertionError("no VmRSS")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        interrupt(self.proc)


class Watch:
    """Samples GET / and the resident size on a thread until stopped."""

    def __init__(self, program, interval=0.25, path="/"):
        self.program = program
        self.interval = interval
        self.path = path
        self.latencies = []
        self.failures = []
        self.rss = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                status, _, seconds = self.program.get(self.path, timeout=10)
                if status == 200:
                    self.latencies.append(seconds)
                else:
                    self.failures.append(f"status {status}")
            except OSError as error:
                self.failures.append(repr(error))
            try:
                self.rss.append(self.program.rss_mb())
            except (OSError, AssertionError):
                pass
            self.stopping.wait(self.interval)

    def stop(self):
        self.stopping.set()
        self.thread.join(15)

    def p99(self):
        ordered = sorted(self.latencies)
        return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] if ordered else None


def own_lxmf_destination(rnsd, program, timeout=30):
    """meshlark's lxmf.delivery hash, from the announce it makes when asked
    (POST /messages/announce), as another local client of rnsd hears it.
    rnsd then also knows the path to it."""
    lxmf_name = name_hash("lxmf.delivery")
    deframer = Deframer()
    with rnsd.raw_client() as raw:
        raw.settimeout(0.5)
        assert program.post("/messages/announce", {})[0] == 200
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                data = raw.recv(65536)
            except socket.timeout:
                continue
            for frame in deframer.feed(data):
                if len(frame) < 2 or frame[0] & 0x03 != 0x01:
                    continue
                start = 18 if frame[0] & 0x40 else 2  # HEADER_2 carries a transport id first
                destination, payload = frame[start:start + 16], frame[start + 17:]
                if payload[64:74] == lxmf_name:
                    return destination
    raise AssertionError("meshlark's lxmf.delivery announce was not heard")


# ---------------------------------------------------------------- the flood

def malformed_packets(rng, count, lxmf_destination):
    """Frames no honest stack sends: garbage, cut headers, wrong flags,
    PLAIN broadcasts of junk (which rnsd relays to every local client), and
    data and proofs of junk addressed to meshlark's own destination."""
    plain_destination = bytes(rng.getrandbits(8) for _ in range(16))
    for i in range(count):
        kind = i % 8
        junk = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 480)))
        if kind == 0:
            yield junk
        elif kind == 1:
            yield junk[:rng.randint(1, 18)]
        elif kind == 2:  # PLAIN broadcast data: relayed as it is
            yield bytes([0x08, 0]) + plain_destination + bytes([rng.getrandbits(8)]) + junk
        elif kind == 3:  # IFAC flag set
            yield bytes([0x80 | rng.getrandbits(7), 0]) + junk
        elif kind == 4:  # HEADER_2 cut short
            yield bytes([0x50 | rng.getrandbits(4), 1]) + junk[:20]
        elif kind == 5:  # data of junk to meshlark's delivery destination
            yield bytes([0x00, 0]) + lxmf_destination + bytes([0]) + junk
        elif kind == 6:  # link requests of junk sizes
            yield bytes([0x02, 0]) + lxmf_destination + bytes([0]) + junk[:rng.choice([0, 10, 63, 64, 67, 200])]
        else:  # proofs and announces of junk
            yield bytes([rng.choice([0x03, 0x01, 0x21]), 0]) + lxmf_destination + bytes([0]) + junk


def forged_announces(honest, count):
    """Announces that must all be refused: a signature that does not hold,
    a destination hash that is not the key's (claiming an honest node's),
    app data swapped after signing, and announces cut short."""
    name = "nomadnetwork.node"
    for i in range(count):
        forger = RNS.Identity()
        victim = honest[i % len(honest)]
        kind = i % 4
        if kind == 0:
            yield announce_packet(forger, name, app_data=b"Forged Node", corrupt_signature=True)[0]
        elif kind == 1:
            yield announce_packet(forger, name, app_data=b"Impostor Node",
                                  destination=destination_of(victim, name))[0]
        elif kind == 2:
            yield announce_packet(victim, name, app_data=f"Honest Node {i % len(honest)}".encode(),
                                  resign_app_data=b"Swapped Name")[0]
        else:
            yield announce_packet(forger, name, app_data=b"Cut Node")[0][:19 + 64 + 10 + 5]


def link_requests(rng, count, lxmf_destination):
    """Well-formed link requests from nobody: each would cost meshlark a key
    exchange and a signature, and none is ever completed."""
    for _ in range(count):
        keys = bytes(rng.getrandbits(8) for _ in range(64))
        yield bytes([0x02, 0]) + lxmf_destination + bytes([0]) + keys + bytes([0x20, 0x01, 0xF4])


def send_all(rnsd, frames, per_second=None):
    sent = 0
    began = time.monotonic()
    with rnsd.raw_client() as raw:
        for frame in frames:
            raw.sendall(hdlc_frame(frame))
            sent += 1
            if per_second:
                ahead = sent / per_second - (time.monotonic() - began)
                if ahead > 0:
                    time.sleep(ahead)
        time.sleep(0.5)
    return sent


# ---------------------------------------------------------------- the test

def _flood_rnsd(tmp_path):
    """rnsd with room in its inbound announce queue for the whole flood.

    rnsd queues the announces whose signature holds (the forgeries with a
    valid signature over the wrong destination hash among them) and drops
    what does not fit its queue, 128 by default: under this flood an honest
    announce could be dropped there and never reach meshlark at all. With
    the room, every honest announce is relayed and what meshlark records is
    meshlark's doing."""
    instance = Rnsd(tmp_path, reticulum_options={"qlen_in_announce": 65536})
    instance.start()
    yield instance
    instance.stop()


if __name__ != "__main__":
    flood_rnsd = pytest.fixture(_flood_rnsd, name="flood_rnsd")


def test_flood_of_hostile_input_leaves_meshlark_serving_and_honest_nodes_recorded(flood_rnsd, tmp_path):
    rnsd = flood_rnsd
    program = MeshlarkProgram(rnsd, tmp_path, args=("--verbose",))
    try:
        lxmf_destination = own_lxmf_destination(rnsd, program)
        time.sleep(1)
        idle_rss = program.rss_mb()
        watch = Watch(program)
        rng = random.Random(1212)
        honest = [RNS.Identity() for _ in range(12)]
        name = "nomadnetwork.node"

        # Resource advertisements over real links, from a reference client.
        advertiser = subprocess.Popen(
            [sys.executable, __file__, "advertise", "--config", str(rnsd.config_dir), "--destination",
             lxmf_destination.hex(), "--links", "6"],
            stdout=subprocess.PIPE, stderr=open(tmp_path / "advertiser.log", "ab"), env=rnsd.env, text=True)

        flood = []
        flood += list(malformed_packets(rng, 20000, lxmf_destination))
        flood += list(forged_announces(honest, 2000))
        flood += list(link_requests(rng, 1000, lxmf_destination))
        rng.shuffle(flood)
        # Honest announces spread through the flood, each node heard twice.
        for round_ in range(2):
            for i, identity in enumerate(honest):
                at = rng.randrange(len(flood))
                flood.insert(at, announce_packet(identity, name, app_data=f"Honest Node {i}".encode(),
                                                 emitted=int(time.time()) + round_)[0])
        sent = send_all(rnsd, flood)

        advertised = advertiser.communicate(timeout=120)[0]
        report = json.loads(advertised.strip().splitlines()[-1]) if advertised.strip() else {}
        time.sleep(3)
        watch.stop()
        peak_rss = max(watch.rss)
        settled_rss = program.rss_mb()

        assert program.alive(), program.log()
        assert watch.failures == [], watch.failures
        assert len(watch.latencies) > 10
        assert report.get("links", 0) >= 1, f"the advertiser got no link: {advertised}"
        assert report.get("advertised", 0) >= 1, report
        # The advertisements of gigabytes and more ended their links, as
        # the reference does with an advertisement that cannot be a resource.
        assert report.get("link_closes", 0) >= 1, report
        # Bounded: the flood and the advertised gigabytes cost little.
        assert peak_rss - idle_rss < 150, (idle_rss, peak_rss)

        # rnsd relays the flood at its own pace (slower still on a loaded
        # machine), so the last honest announces may still be on their way.
        honest_destinations = [destination_of(identity, name).hex() for identity in honest]
        deadline = time.monotonic() + 90
        while True:
            status, nodes, _ = program.get("/nodes")
            assert status == 200
            if all(d in nodes for d in honest_destinations) or time.monotonic() > deadline:
                break
            time.sleep(1)
        for i, identity in enumerate(honest):
            destination = destination_of(identity, name).hex()
            assert destination in nodes, f"honest node {i} missing from /nodes"
            assert f"Honest Node {i}" in nodes
        for forged in ("Forged Node", "Impostor Node", "Swapped Name", "Cut Node"):
            assert forged not in nodes
        print(f"\nhostile flood: {sent} frames, idle {idle_rss:.0f} MB, peak {peak_rss:.0f} MB, "
              f"after {settled_rss:.0f} MB, GET / p99 {watch.p99() * 1000:.0f} ms; advertiser {report}")
    finally:
        program.stop()


def test_one_link_flooded_with_advertisements_keeps_memory_bounded(tmp_path):
    """A peer answers on one link with advertisement after advertisement of
    plausible resources, each of which would cost meshlark the part tables of
    a 900 KB transfer: meshlark takes a few at a time and refuses the rest,
    and its memory hardly moves."""
    rnsd = Rnsd(tmp_path)
    rnsd.start()
    program = MeshlarkProgram(rnsd, tmp_path)
    try:
        lxmf_destination = own_lxmf_destination(rnsd, program)
        time.sleep(1)
        idle_rss = program.rss_mb()
        watch = Watch(program)
        flood = 1200
        with open(tmp_path / "advertiser.log", "ab") as log:
            advertiser = subprocess.run(
                [sys.executable, __file__, "advertise", "--config", str(rnsd.config_dir), "--destination",
                 lxmf_destination.hex(), "--links", "1", "--flood", str(flood)],
                stdout=subprocess.PIPE, stderr=log, env=rnsd.env, text=True, timeout=300)
        report = json.loads(advertiser.stdout.strip().splitlines()[-1]) if advertiser.stdout.strip() else {}
        watch.stop()
        peak_rss = max(watch.rss + [program.rss_mb()])

        assert program.alive(), program.log()
        assert watch.failures == [], watch.failures
        assert report.get("links") == 1, f"the advertiser got no link: {advertiser.stdout}"
        assert report.get("advertised") == flood, report
        assert report.get("mtu") == 500, report
        # A few transfers are taken (their parts asked for); every other
        # advertisement is refused, and the link stays up.
        taken = flood - report.get("rejections", 0)
        assert 1 <= taken <= 4, (report, idle_rss, peak_rss)
        assert report.get("link_closes", 0) == 0, report
        # Taken all, they would hold about 55 KB of part tables each (11 MB
        # idle grew to 76 MB before the limit). Under AddressSanitizer the
        # refused advertisements' freed memory waits in its 16 MB quarantine
        # and every allocation carries red zones (55 MB idle grew to 81 MB with
        # the limit in place), while taking them all would add well over 66 MB.
        allowance = 48 if program.sanitized() else 24
        assert peak_rss - idle_rss < allowance, (idle_rss, peak_rss, report)
        print(f"\none link, {flood} advertisements: idle {idle_rss:.1f} MB, peak {peak_rss:.1f} MB; {report}")
    finally:
        program.stop()
        rnsd.stop()


# ---------------------------------------------------------------- the advertiser (run as a script)

def advertise(args):
    """Opens links to the destination and advertises on each resources no
    receiver should take or hold memory for: a transfer far larger than the
    data it claims, a plausible one whose parts never come, and transfers of
    gigabytes and a terabyte; reports what came back on the links."""
    import RNS
    from RNS.vendor import umsgpack

    RNS.Reticulum(configdir=args.config, loglevel=RNS.LOG_WARNING)
    if args.flood:
        # Links at the network's MTU (500), not the local interface's: there a
        # resource has the most parts, and each costs the receiver its tables.
        RNS.Reticulum.link_mtu_discovery = staticmethod(lambda: False)
    mtu = None
    destination_hash = bytes.fromhex(args.destination)
    RNS.Transport.request_path(destination_hash)
    deadline = time.time() + 30
    while not RNS.Transport.has_path(destination_hash) and time.time() < deadline:
        time.sleep(0.1)
    identity = RNS.Identity.recall(destination_hash)
    if identity is None:
        print(json.dumps({"links": 0, "error": "no identity"}), flush=True)
        return 1
    destination = RNS.Destination(identity, RNS.Destination.OUT, RNS.Destination.SINGLE, "lxmf", "delivery")

    def advertisement(transfer, data, parts, flags=0x01):
        return {"t": transfer, "d": data, "n": parts, "h": os.urandom(32), "r": os.urandom(4),
                "o": os.urandom(32), "i": 1, "l": 1, "q": None, "f": flags, "m": os.urandom(4 * 70)}

    links = 0
    advertised = 0
    received = {}  # what meshlark answered on the links, by context

    def counting(receive):
        def wrapper(packet):
            received[packet.context] = received.get(packet.context, 0) + 1
            return receive(packet)
        return wrapper

    for _ in range(args.links):
        link = RNS.Link(destination)
        link.receive = counting(link.receive)
        deadline = time.time() + 20
        while link.status != RNS.Link.ACTIVE and time.time() < deadline:
            time.sleep(0.05)
        if link.status != RNS.Link.ACTIVE:
            continue
        links += 1
        time.sleep(1.5)  # meshlark sets up a delivery link on its callback thread
        if args.flood:
            # One plausible transfer after another, none of whose parts will
            # come: 900 KB in parts of the link's size (1940 at the network's
            # MTU), with as much of the hashmap as a first advertisement holds.
            sdu = link.mtu - RNS.Reticulum.HEADER_MAXSIZE - RNS.Reticulum.IFAC_MIN_SIZE
            parts = -(-900_000 // sdu)
            mtu = link.mtu
            for _ in range(args.flood):
                adv = advertisement(900_000, 900_000, parts)
                adv["o"] = adv["h"]
                adv["m"] = os.urandom(4 * min(parts, 70))
                RNS.Packet(link, umsgpack.packb(adv), context=RNS.Packet.RESOURCE_ADV).send()
                advertised += 1
            # Until meshlark's refusals stop coming (the transfers it took
            # go on asking for their parts for a while).
            seen, quiet_since, deadline = -1, time.time(), time.time() + 120
            while time.time() - quiet_since < 3 and time.time() < deadline:
                refused = received.get(RNS.Packet.RESOURCE_RCL, 0)
                if refused != seen:
                    seen, quiet_since = refused, time.time()
                time.sleep(0.2)
            continue
        # Plausible ones first: an advertisement that cannot be a resource
        # at all ends the link, as the reference does.
        for adv in (advertisement(3_000_000, 1000, 6800),
                    advertisement(900_000, 900_000, 1940),
                    advertisement(2 ** 31, 900_000, 2 ** 22),
                    advertisement(2 ** 40, 2 ** 40, 2 ** 31)):
            adv["o"] = adv["h"]
            RNS.Packet(link, umsgpack.packb(adv), context=RNS.Packet.RESOURCE_ADV).send()
            advertised += 1
            time.sleep(0.3)
    time.sleep(3)
    print(json.dumps({"links": links, "advertised": advertised, "mtu": mtu,
                      "part_requests": received.get(RNS.Packet.RESOURCE_REQ, 0),
                      "rejections": received.get(RNS.Packet.RESOURCE_RCL, 0),
                      "link_closes": received.get(RNS.Packet.LINKCLOSE, 0),
                      "received": {str(k): v for k, v in received.items()}}), flush=True)
    return 0


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["advertise"])
    parser.add_argument("--config", required=True)
    parser.add_argument("--destination", required=True)
    parser.add_argument("--links", type=int, default=4)
    parser.add_argument("--flood", type=int, default=0,
                        help="on each link, this many plausible advertisements in place of the mixed four")
    sys.exit(advertise(parser.parse_args()))
