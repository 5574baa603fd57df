// The pieces of the end-to-end test on the real mesh: the reference mesh of
// tests/interop/e2e_mesh.py (rnsd, a Nomad Network node, lxmd and reference
// LXMF clients, run by the interop suite's Python venv), and the real
// `meshlark` program attached to that mesh's rnsd with a private HOME.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const ROOT = path.resolve(__dirname, "..", "..");
const MESH_SCRIPT = path.join(ROOT, "tests", "interop", "e2e_mesh.py");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function buildDir() {
  return process.env.MESHLARK_BUILD_DIR || path.join(ROOT, "build");
}

// The venv of the interop suite (scripts/test.sh makes it); missing, the test fails.
function venvPython() {
  const venv = process.env.MESHLARK_VENV || path.join(ROOT, ".venv-test");
  const python = path.join(venv, "bin", "python");
  if (!fs.existsSync(python)) {
    throw new Error(`no Python venv with the reference rns, lxmf and nomadnet at ${venv}: ` +
      "run scripts/test.sh, or point MESHLARK_VENV at one");
  }
  return python;
}

function meshlarkBinary() {
  const binary = path.join(buildDir(), "bin", "meshlark");
  if (!fs.existsSync(binary)) {
    throw new Error(`meshlark is not built at ${binary}: build it (ninja -C ${buildDir()} meshlark) ` +
      "or point MESHLARK_BUILD_DIR at the build directory");
  }
  return binary;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Processes started here that are still running. When the test process is
// told to end (Ctrl+C, a CI timeout) its after-hooks do not run, so they are
// ended from the signal handler: the mesh asked to stop everything it runs.
const running = new Set();
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.once(signal, () => {
    for (const stop of running) {
      try {
        stop();
      } catch (e) {
        // gone meanwhile
      }
    }
    process.exit(1);
  });
}

// Lines of a child's output collected as they come, with bounded waits on them.
class LineLog {
  constructor() {
    this.lines = [];
    this.waiters = new Set();
  }

  add(line) {
    this.lines.push(line);
    for (const waiter of this.waiters) waiter();
  }

  // Resolves with the first line (from index `from` on) that matches.
  waitFor(predicate, timeoutMs, what, { from = 0, failed = () => null } = {}) {
    return new Promise((resolve, reject) => {
      let timer;
      const check = () => {
        for (let i = from; i < this.lines.length; i++) {
          if (predicate(this.lines[i])) {
            finish();
            resolve(this.lines[i]);
            return;
          }
        }
        const failure = failed();
        if (failure) {
          finish();
          reject(new Error(`${what}: ${failure}`));
        }
      };
      const finish = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
      };
      timer = setTimeout(() => {
        finish();
        reject(new Error(`${what}: not seen within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.add(check);
      check();
    });
  }
}

// The reference mesh, driven through e2e_mesh.py's JSON lines (or those of
// another script of tests/interop that speaks the same way).
class ReferenceMesh {
  static async start(root, { lifetimeS = 1200, readyTimeoutMs = 180000, script = MESH_SCRIPT } = {}) {
    const mesh = new ReferenceMesh(root);
    mesh.process = spawn(venvPython(), [script, "--root", root, "--lifetime", String(lifetimeS)], {
      cwd: ROOT,
      // Its own process group, so a last-resort kill reaches every reference process.
      detached: true,
      stdio: ["pipe", "pipe", "pipe"],
    });
    const onSignal = () => process.kill(-mesh.process.pid, "SIGTERM");
    running.add(onSignal);
    mesh.process.on("exit", (code, signal) => {
      running.delete(onSignal);
      mesh.exited = { code, signal };
      mesh.events.add({ peer: "harness", event: "exited" });
    });
    fs.mkdirSync(root, { recursive: true });
    const eventLog = fs.createWriteStream(path.join(root, "events.jsonl"));
    mesh.process.on("close", () => eventLog.end());
    let pending = "";
    mesh.process.stdout.setEncoding("utf8");
    mesh.process.stdout.on("data", (chunk) => {
      pending += chunk;
      let newline;
      while ((newline = pending.indexOf("\n")) >= 0) {
        const text = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        if (!text.trim()) continue;
        eventLog.write(text + "\n");
        try {
          mesh.events.add(JSON.parse(text));
        } catch (e) {
          mesh.stderr += `unparsed: ${text}\n`;
        }
      }
    });
    mesh.process.stderr.setEncoding("utf8");
    mesh.process.stderr.on("data", (chunk) => { mesh.stderr += chunk; });
    mesh.ready = await mesh.waitFor((l) => l.peer === "mesh" && l.event === "ready", readyTimeoutMs,
      "the reference mesh ready");
    return mesh;
  }

  constructor(root) {
    this.root = root;
    this.events = new LineLog();
    this.stderr = "";
    this.exited = null;
  }

  // Waits for a line of the mesh; an error line of the mesh or its exit ends the wait at once.
  waitFor(predicate, timeoutMs, what, options = {}) {
    const failed = () => {
      const error = this.events.lines.find((l) => l.peer === "mesh" && l.event === "error");
      if (error) return `the mesh reported ${JSON.stringify(error)}`;
      if (this.exited) return `the mesh exited (${JSON.stringify(this.exited)}); stderr:\n${this.stderr.slice(-3000)}`;
      return null;
    };
    return this.events.waitFor(predicate, timeoutMs, `${what} (files in ${this.root})`, { ...options, failed });
  }

  mark() {
    return this.events.lines.length;
  }

  command(fields) {
    this.process.stdin.write(JSON.stringify(fields) + "\n");
  }

  async stop() {
    if (!this.process || this.exited) return;
    try {
      this.process.stdin.end(JSON.stringify({ cmd: "quit" }) + "\n");
    } catch (e) {
      // already closed
    }
    const deadline = Date.now() + 60000;
    while (!this.exited && Date.now() < deadline) await sleep(100);
    if (!this.exited) {
      try {
        process.kill(-this.process.pid, "SIGKILL");
      } catch (e) {
        // gone meanwhile
      }
      while (!this.exited) await sleep(50);
    }
  }
}

// The real meshlark, attached to the mesh's rnsd through a Reticulum config
// in its private HOME; run from a private program directory, because it keeps
// bookmarks.json beside itself.
class RealMeshlark {
  static async start(dir, { rnsConfig, name }) {
    const binary = meshlarkBinary();
    const home = path.join(dir, "home");
    const programDir = path.join(dir, "program");
    fs.mkdirSync(path.join(home, ".reticulum"), { recursive: true });
    fs.mkdirSync(programDir, { recursive: true });
    fs.writeFileSync(path.join(home, ".reticulum", "config"), rnsConfig);
    const program = path.join(programDir, "meshlark");
    try {
      fs.linkSync(binary, program);
    } catch (e) {
      fs.copyFileSync(binary, program);
      fs.chmodSync(program, 0o755);
    }
    const instance = new RealMeshlark(dir, home, program, name);
    await instance.launch();
    return instance;
  }

  constructor(dir, home, program, name) {
    this.dir = dir;
    this.home = home;
    this.program = program;
    this.name = name;
    this.bookmarksFile = path.join(path.dirname(program), "bookmarks.json");
    this.runs = 0;
  }

  // Starts the program (again, after stop(): same HOME, same program
  // directory, a new port) and waits until it is serving and, unless told
  // otherwise, attached to the shared instance.
  async launch({ attached = true } = {}) {
    this.runs += 1;
    this.output = "";
    this.exited = null;
    this.port = await freePort();
    // --verbose: its fetch and messaging steps go to meshlark-<run>.log too.
    this.process = spawn(this.program, ["--port", String(this.port), "--name", this.name, "--verbose"], {
      cwd: this.dir,
      env: { ...process.env, HOME: this.home, MESHLARK_NO_BROWSER: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const log = fs.createWriteStream(path.join(this.dir, `meshlark-${this.runs}.log`));
    for (const stream of [this.process.stdout, this.process.stderr]) {
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        this.output += chunk;
        log.write(chunk);
      });
    }
    const child = this.process;
    const onSignal = () => child.kill("SIGKILL");
    running.add(onSignal);
    this.process.on("exit", (code, signal) => {
      running.delete(onSignal);
      this.exited = { code, signal };
      log.end();
    });
    await this.waitForOutput("Reticulum ready", 30000);
    if (attached) await this.waitForOutput("Attached to the shared instance", 30000);
    const address = /\[Meshlark\] LXMF address: ([0-9a-f]+)/.exec(this.output);
    if (!address) throw new Error(`no LXMF address line:\n${this.output}`);
    this.lxmfAddress = address[1];
    const response = await fetch(this.url("/about"));
    if (response.status !== 200) throw new Error(`/about answered ${response.status}`);
  }

  url(route = "/") {
    return `http://127.0.0.1:${this.port}${route}`;
  }

  async waitForOutput(text, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (!this.output.includes(text)) {
      if (this.exited) throw new Error(`meshlark exited (${JSON.stringify(this.exited)}):\n${this.output}`);
      if (Date.now() > deadline) throw new Error(`"${text}" not in meshlark's output within ${timeoutMs} ms:\n${this.output}`);
      await sleep(50);
    }
  }

  // Ends the program as Ctrl+C does, and waits for it to go.
  async stop() {
    if (!this.process || this.exited) return;
    this.process.kill("SIGINT");
    const deadline = Date.now() + 10000;
    while (!this.exited && Date.now() < deadline) await sleep(20);
    if (!this.exited) this.process.kill("SIGKILL");
    while (!this.exited) await sleep(20);
  }
}

// Polls `check` (an async function returning a value or null) until it gives a value.
async function eventually(check, timeoutMs, what, intervalMs = 500) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms`);
    await sleep(intervalMs);
  }
}

function makeRunDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "meshlark-real-mesh-"));
}

// One run of ordered steps in one Chromium tab against a reference mesh.
// Before the first step: the mesh (`meshOptions` for ReferenceMesh.start),
// the real meshlark attached to its rnsd with the display name `name`,
// Chromium and a tab of `viewport`, then the mesh's node (once meshlark
// listens, so that it hears the node's announce). After the last: each
// stopped, bounded, whatever the others did, and the run's files removed
// unless a step failed. `ready(run)` runs last before the steps, to take
// what started (runDir, mesh, meshlark, browser, page). The returned object
// carries the same and `step`, a test whose failure says where the run's
// files are.
function meshRun({ name, meshOptions = {}, viewport = undefined, ready = async () => {} }) {
  const { test, before, after } = require("node:test");
  const { launchBrowser, newPage } = require("./harness");
  const run = { runDir: null, mesh: null, meshlark: null, browser: null, page: null, failures: 0 };
  before(async () => {
    run.runDir = makeRunDir();
    try {
      run.mesh = await ReferenceMesh.start(path.join(run.runDir, "mesh"), meshOptions);
      run.meshlark = await RealMeshlark.start(path.join(run.runDir, "meshlark"),
        { rnsConfig: run.mesh.ready.rns_config, name });
      run.browser = await launchBrowser();
      run.page = await newPage(run.browser, viewport);
      run.mesh.command({ cmd: "start_node" });
      await run.mesh.waitFor((l) => l.event === "node_started", 60000, "the node started");
      await ready(run);
    } catch (e) {
      run.failures++;
      throw new Error(`${e.message}\n(files of this run: ${run.runDir})`, { cause: e });
    }
  });
  after(async () => {
    const stops = [
      async () => run.browser && run.browser.close(),
      async () => run.meshlark && run.meshlark.stop(),
      async () => run.mesh && run.mesh.stop(),
    ];
    for (const stop of stops) {
      try {
        await stop();
      } catch (e) {
        console.error(`stopping: ${e.message}`);
      }
    }
    if (run.runDir && run.failures === 0) fs.rmSync(run.runDir, { recursive: true, force: true });
  });
  run.step = (stepName, fn) => {
    test(stepName, async () => {
      try {
        await fn();
      } catch (e) {
        run.failures++;
        console.error(`files of this run (meshlark's console, the mesh's logs): ${run.runDir}`);
        throw e;
      }
    });
  };
  return run;
}

module.exports = { ReferenceMesh, RealMeshlark, eventually, makeRunDir, meshRun, sleep };
