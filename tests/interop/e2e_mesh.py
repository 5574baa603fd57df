"""A whole reference mesh on loopback for the end-to-end browser tests.

Starts a private reference rnsd, a reference propagation node (lxmd), a
reference LXMF client that stays online, and, on command, a reference Nomad
Network node serving a few linked pages and a second reference client that is
offline except when told to announce or to sync. Meshlark itself is started by
the caller, attached to the same rnsd.

Output: JSON lines on stdout: the lines of the reference clients (tagged with
"peer": "client" or "offline") and those of this program (tagged "peer":
"mesh"): first {"peer": "mesh", "event": "ready", ...} with the rnsd
configuration, the pages and the addresses of every peer, then the results of
the commands, and "error" lines for anything that went wrong.

Commands, one JSON object a line on stdin:
  {"cmd": "start_node"}                      the node starts; it announces 6 s later
  {"cmd": "client_announce"}                 the online client announces
  {"cmd": "client_send", "id": ..., "to": HEX, "title": TEXT, "content": TEXT}
  {"cmd": "offline_announce"}                the offline client comes up, announces, goes again
  {"cmd": "offline_sync"}                    the offline client comes up and syncs from lxmd
  {"cmd": "restart_rnsd"}                    rnsd stops and starts again; its clients re-attach
  {"cmd": "stop_rnsd"}, {"cmd": "start_rnsd"}  the same in two steps
  {"cmd": "path", "destination": HEX}        a fresh reference program asks rnsd for a path
  {"cmd": "quit"}                            everything stops (so does end of input)

Every process started here is stopped on quit, on end of input, on SIGTERM
and after --lifetime seconds, whichever comes first.
"""

import argparse
import json
import pathlib
import signal
import sys
import threading
import time

import RNS

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from conftest import Rnsd, destination_of  # noqa: E402
from link_fixtures import NomadnetNode, text_page  # noqa: E402
from lxmf_peers import REFERENCE_CLIENT, Driven, Lxmd, wait_for_path  # noqa: E402

NODE_NAME = "Meshlark Test Node"
CLIENT_NAME = "Reference Client"
OFFLINE_NAME = "Offline Client"
STAMP_COST = 16  # the reference propagation node's default

# The node's pages, in the Micron dialect Meshlark reads: links are ":" and a
# path below the node's /page/ directory, colours are names or 256-colour
# palette numbers.
PAGES = {
    "index.mu": (
        ">Meshlark Test Node\n"
        "Welcome to the end-to-end test node.\n"
        "---\n"
        ">>Pages on this node\n"
        "`[About this node`:/about.mu`\n"
        "`[A long page`:/long.mu`\n"
        "`[An empty page`:/empty.mu`\n"
        "`[A missing page`:/missing.mu`\n"
        "\n"
        "`Fred`Red text`f` then `B21`on blue`b` and `!`bold words`!!` in one line.\n"
        ">>>Third level\n"
        "Plain text with <angle brackets> & an ampersand.\n"
    ),
    "about.mu": (
        ">About\n"
        "This node runs the reference Nomad Network daemon. Gr\u00fc\u00dfe aus dem Netz \u2014 \U0001F30D\n"
        "`[The guide`:/docs/guide.mu`\n"
        "`[Back to the index`:/index.mu`\n"
    ),
    "docs/guide.mu": ">Guide\nA page in a directory of the node.\n",
    "long.mu": text_page(6000, seed=10).decode() + ">End of the long page\n",
    "empty.mu": "",
}


class Tagged(Driven):
    """A reference client whose JSON lines are also passed on, tagged."""

    def __init__(self, tag, out, *args, **kwargs):
        self.tag = tag
        self.out = out
        super().__init__(*args, **kwargs)

    def _read(self):
        for raw in self.proc.stdout:
            try:
                line = json.loads(raw)
            except ValueError:
                line = {"event": "unparsed", "text": raw.decode(errors="replace")}
            self.out(**line, peer=self.tag)
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()


class Mesh:
    def __init__(self, root, lifetime):
        self.root = root
        self.lifetime = lifetime
        self.out_lock = threading.Lock()
        self.stop_lock = threading.Lock()
        self.stopped = False
        self.rnsd = Rnsd(root)
        self.node = None
        self.lxmd = None
        self.client = None
        self.offline = None
        self.offline_identity = root / "offline.identity"
        self.offline_storage = root / "offline"

    def out(self, **fields):
        with self.out_lock:
            sys.stdout.write(json.dumps(fields) + "\n")
            sys.stdout.flush()

    def reference_client(self, tag, name, identity, storage):
        args = [sys.executable, REFERENCE_CLIENT, "--config", self.rnsd.config_dir, "--storage", storage,
                "--identity", identity, "--name", name, "--debug"]
        process = Tagged(tag, self.out, args, env=self.rnsd.env, stdin=True,
                         log_path=self.root / f"{tag}-{int(time.time() * 1000)}.log")
        return process, process.event("ready", 60)

    def start(self):
        self.rnsd.start()
        self.lxmd = Lxmd(self.rnsd, self.root, STAMP_COST)
        wait_for_path(self.rnsd, self.lxmd.destination, timeout=90)
        self.client, client_ready = self.reference_client("client", CLIENT_NAME, self.root / "client.identity",
                                                          self.root / "client")
        offline = RNS.Identity()
        offline.to_file(str(self.offline_identity))
        self.node = NomadnetNode(self.rnsd, self.root, {k: v.encode() for k, v in PAGES.items()}, name=NODE_NAME)
        self.out(peer="mesh", event="ready", root=str(self.root),
                 rns_config=(self.rnsd.config_dir / "config").read_text(),
                 node={"destination": self.node.destination, "name": NODE_NAME},
                 client={"destination": client_ready["destination"], "name": CLIENT_NAME},
                 offline={"destination": destination_of(offline, "lxmf.delivery").hex(), "name": OFFLINE_NAME},
                 propagation={"destination": self.lxmd.destination},
                 pages=PAGES)

    # ------------------------------------------------------------ commands

    def start_node(self, command):
        self.node.start()
        self.out(peer="mesh", event="node_started")

    def client_announce(self, command):
        self.client.command(cmd="announce")

    def client_send(self, command):
        self.client.send_message(command.get("id"), command["to"], command.get("content", "").encode(),
                                 command.get("title", "").encode())

    def offline_announce(self, command):
        process, _ = self.reference_client("offline", OFFLINE_NAME, self.offline_identity, self.offline_storage)
        self.offline = process
        try:
            # Its destination registers with rnsd shortly after start; an
            # announce in the same second would not reach the path table.
            time.sleep(1.5)
            process.command(cmd="announce")
            process.event("announced", 10)
            time.sleep(2)
        finally:
            self.stop_offline()
        self.out(peer="mesh", event="offline_gone")

    def offline_sync(self, command):
        process, _ = self.reference_client("offline", OFFLINE_NAME, self.offline_identity, self.offline_storage)
        self.offline = process
        process.command(cmd="set_node", hash=self.lxmd.destination)
        process.event("node_set", 10)
        process.command(cmd="sync")
        process.event("sync", 120)

    def path(self, command):
        """Asks rnsd, as a fresh reference program would, for a path to a destination."""
        probe = self.rnsd.peer("path", "--destination", command["destination"], "--timeout", command.get("timeout", 20))
        try:
            line = probe.wait_for(lambda l: l.get("event") in ("path", "timeout"), command.get("timeout", 20) + 15,
                                  "the path probe's answer")
        finally:
            probe.finish()
        self.out(peer="mesh", event="path_result", destination=command["destination"], found=line["event"] == "path",
                 app_data=line.get("app_data"))

    def restart_rnsd(self, command):
        self.rnsd.stop()
        self.rnsd.start()
        self.out(peer="mesh", event="rnsd_restarted")

    def stop_rnsd(self, command):
        self.rnsd.stop()
        self.out(peer="mesh", event="rnsd_stopped")

    def start_rnsd(self, command):
        self.rnsd.start()
        self.out(peer="mesh", event="rnsd_started")

    def stop_offline(self):
        process, self.offline = self.offline, None
        if process and process.proc.poll() is None:
            try:
                process.command(cmd="quit")
            except OSError:
                pass
        if process:
            process.finish()

    def run_command(self, command):
        handler = getattr(self, command.get("cmd", ""), None)
        if handler is None or command["cmd"] not in COMMANDS:
            self.out(peer="mesh", event="error", error=f"unknown command {command!r}")
            return
        try:
            handler(command)
        except Exception as e:  # reported to the caller, which fails its test
            self.out(peer="mesh", event="error", cmd=command["cmd"], error=f"{type(e).__name__}: {e}")

    def stop(self):
        with self.stop_lock:
            if self.stopped:
                return
            self.stopped = True
        for process in (self.client,):
            if process and process.proc.poll() is None:
                try:
                    process.command(cmd="quit")
                except OSError:
                    pass
        for step in (lambda: self.client and self.client.finish(), self.stop_offline,
                     lambda: self.node and self.node.stop(), lambda: self.lxmd and self.lxmd.stop(),
                     self.rnsd.stop):
            try:
                step()
            except Exception as e:
                self.out(peer="mesh", event="error", cmd="stop", error=f"{type(e).__name__}: {e}")
        self.out(peer="mesh", event="stopped")


COMMANDS = {"start_node", "client_announce", "client_send", "offline_announce", "offline_sync", "restart_rnsd",
            "stop_rnsd", "start_rnsd", "path"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="a directory for every process's files and logs")
    parser.add_argument("--lifetime", type=float, default=1200, help="seconds after which everything stops")
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    root.mkdir(parents=True, exist_ok=True)
    mesh = Mesh(root, args.lifetime)
    done = threading.Event()

    def on_signal(signum, frame):
        done.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    def read_commands():
        for line in sys.stdin:
            try:
                command = json.loads(line)
            except ValueError:
                mesh.out(peer="mesh", event="error", error=f"not JSON: {line!r}")
                continue
            if command.get("cmd") == "quit":
                break
            threading.Thread(target=mesh.run_command, args=(command,), daemon=True).start()
        done.set()

    try:
        mesh.start()
        threading.Thread(target=read_commands, daemon=True).start()
        if not done.wait(args.lifetime):
            mesh.out(peer="mesh", event="error", error=f"lifetime of {args.lifetime} s ran out")
    except Exception as e:
        mesh.out(peer="mesh", event="error", cmd="start", error=f"{type(e).__name__}: {e}")
    finally:
        mesh.stop()
    sys.stdout.flush()
    # The reference keeps non-daemon threads; leave without waiting for them.
    import os
    os._exit(0)


if __name__ == "__main__":
    main()
