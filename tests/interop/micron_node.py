"""A reference Nomad Network node on loopback serving standard Micron, for
the browser test of the standard renderer.

Starts a private reference rnsd and, on command, a reference Nomad Network
node serving the reference's own markup guide (the "Outputting Formatted
Text" topic of its built-in guide, as the pinned nomadnet holds it), a
page of collapsible sections, and a form whose answer and partial are page
programs the node runs. For the fetch tests it also serves a 2 MB file of
random bytes, a page whose partial refreshes every two seconds, and a page
that takes 30 seconds to answer; the programs behind the last two leave
marks in <root>/marks (one line per run of the partial, "started" and
"finished" for the slow page), and the node's own log says when a link to
it closes. Meshlark itself is started by the caller, attached to the same
rnsd.

Output: JSON lines on stdout, tagged "peer": "mesh": first {"event": "ready"}
with the rnsd configuration, the node's destination, the pages, the file's
name and SHA-256, the marks folder and the node's log file, then
{"event": "node_started"}, and "error" lines for anything that went wrong.

Commands, one JSON object a line on stdin:
  {"cmd": "start_node"}   the node starts (it announces at start)
  {"cmd": "slow_node", "on": true|false}
                          the node runs a fifth of the time (stopped 200 ms,
                          running 50 ms), as a node on a slow link answers;
                          answered with {"event": "slow_node", "on": ...}
  {"cmd": "quit"}         everything stops (so does end of input)

Every process started here is stopped on quit, on end of input, on SIGTERM
and after --lifetime seconds, whichever comes first.
"""

import argparse
import base64
import hashlib
import json
import os
import pathlib
import signal
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from conftest import Rnsd  # noqa: E402
from link_fixtures import NomadnetNode  # noqa: E402
from nomadnet.ui.textui import Guide  # noqa: E402

NODE_NAME = "Micron Test Node"

FOLDS_PAGE = (
    ">Folding test\n"
    "`+>Open section\n"
    "This text shows at first.\n"
    "`->Folded section\n"
    "This text starts hidden.\n"
    ">>Inner heading\n"
    "Hidden with its section.\n"
    "<\n"
    "`Ff00After the sections, in red.`f\n"
    "`[Back to the guide`:/page/markup.mu]\n"
)

# A form: a text field, a masked one, checkboxes, a link sending them with a
# variable, and a partial that loads after the page.
FORM_PAGE = (
    ">Form test\n"
    "Name: `B333`<name`Ann>`b\n"
    "Secret: `B333`<!|secret`>`b\n"
    "`<?|color|red|*`Red> `<?|color|blue`Blue>\n"
    "`[Send`:/page/answer.mu`name|secret|color|action=send]\n"
    "`{:/page/clock.mu`0`pid=clock}\n"
)

# Run by the node with the request's fields and variables in the environment.
ANSWER_PROGRAM = (
    "#!/bin/sh\n"
    "echo '>Answer'\n"
    "echo \"name=[$field_name] secret=[$field_secret] color=[$field_color] action=[$var_action]\"\n"
)
CLOCK_PROGRAM = (
    "#!/bin/sh\n"
    "echo \"Partial says hello to [$var_pid]\"\n"
)

PAGES = {
    "markup.mu": Guide.TOPIC_MARKUP,
    "folds.mu": FOLDS_PAGE,
    "form.mu": FORM_PAGE,
    "answer.mu": ANSWER_PROGRAM,
    "clock.mu": CLOCK_PROGRAM,
}
PROGRAMS = ("answer.mu", "clock.mu", "ticker.mu", "slow.mu")

# The guide's image, "media/demo.webp", which the node's /media handler finds
# in its pages: the smallest lossless WebP, one pixel.
DEMO_IMAGE = base64.b64decode("UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==")

BIG_FILE_NAME = "big.bin"
BIG_FILE_SIZE = 2 * 1024 * 1024

# A page of links for the fetch tests, and a partial refreshing every 2 s.
FETCHES_PAGE = (
    ">Fetch test\n"
    "`[Download the big file`:/file/" + BIG_FILE_NAME + "]\n"
    "`[The slow page`:/page/slow.mu]\n"
    "`[The ticking page`:/page/ticking.mu]\n"
)
TICKING_PAGE = (
    ">Ticking\n"
    "`{:/page/ticker.mu`2`pid=ticker}\n"
)


def fetch_programs(marks):
    """The partial that counts its runs and the slow page, leaving marks in `marks`."""
    ticks = marks / "ticks"
    slow = marks / "slow"
    return {
        "ticker.mu": (
            "#!/bin/sh\n"
            f"echo run >> '{ticks}'\n"
            f"echo \"Tick number $(wc -l < '{ticks}')\"\n"
        ),
        "slow.mu": (
            "#!/bin/sh\n"
            f"echo started >> '{slow}'\n"
            "sleep 30\n"
            f"echo finished >> '{slow}'\n"
            "echo '>Slow page'\n"
        ),
    }


class Slowdown:
    """Stops and continues a process in turns while on; always leaves it running."""

    def __init__(self, stopped=0.2, running=0.05):
        self.stopped = stopped
        self.running = running
        self.pid = None
        self.thread = None
        self.on = threading.Event()

    def start(self, pid):
        self.stop()
        self.pid = pid
        self.on.set()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.on.is_set():
            try:
                os.kill(self.pid, signal.SIGSTOP)
                time.sleep(self.stopped)
            finally:
                os.kill(self.pid, signal.SIGCONT)
            time.sleep(self.running)

    def stop(self):
        self.on.clear()
        if self.thread:
            self.thread.join()
            self.thread = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="a directory for every process's files and logs")
    parser.add_argument("--lifetime", type=float, default=900, help="seconds after which everything stops")
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    root.mkdir(parents=True, exist_ok=True)
    out_lock = threading.Lock()
    stop_lock = threading.Lock()
    done = threading.Event()

    def out(**fields):
        with out_lock:
            sys.stdout.write(json.dumps(dict(peer="mesh", **fields)) + "\n")
            sys.stdout.flush()

    rnsd = Rnsd(root)
    node = None
    slowdown = Slowdown()

    def stop():
        with stop_lock:
            slowdown.stop()
            if node:
                node.stop()
            rnsd.stop()
            done.set()

    signal.signal(signal.SIGTERM, lambda signum, frame: (stop(), sys.exit(0)))
    timer = threading.Timer(args.lifetime, stop)
    timer.daemon = True
    timer.start()
    try:
        rnsd.start()
        marks = root / "marks"
        marks.mkdir(exist_ok=True)
        pages = dict(PAGES, **fetch_programs(marks), **{"fetches.mu": FETCHES_PAGE, "ticking.mu": TICKING_PAGE})
        big_file = os.urandom(BIG_FILE_SIZE)
        node = NomadnetNode(rnsd, root, {**{k: v.encode() for k, v in pages.items()}, "demo.webp": DEMO_IMAGE},
                            name=NODE_NAME, files={BIG_FILE_NAME: big_file}, executable=PROGRAMS)
        out(event="ready", root=str(root), rns_config=(rnsd.config_dir / "config").read_text(),
            node={"destination": node.destination, "name": NODE_NAME, "log": str(node.log_path)},
            pages=pages, file={"name": BIG_FILE_NAME, "sha256": hashlib.sha256(big_file).hexdigest()},
            marks=str(marks))
        for raw in sys.stdin:
            if done.is_set():
                break
            command = json.loads(raw)
            if command.get("cmd") == "start_node":
                node.start()
                out(event="node_started")
            elif command.get("cmd") == "slow_node":
                if command.get("on"):
                    slowdown.start(node.proc.pid)
                else:
                    slowdown.stop()
                out(event="slow_node", on=bool(command.get("on")))
            elif command.get("cmd") == "quit":
                break
    except Exception as e:  # reported, then everything stops
        out(event="error", error=repr(e))
    finally:
        stop()


if __name__ == "__main__":
    main()
