// Starts Meshlark (the real program on the scripted mesh stack, built as
// meshlark-standin) on a free port with a private HOME and program directory,
// and Debian's Chromium through playwright-core.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const ROOT = path.resolve(__dirname, "..", "..");
const OUTPUT_DIR = path.join(__dirname, "output");

// A hash for the scripted test node; the scripted stack answers for it.
const NODE_HASH = "0123456789abcdef0123456789abcdef";

function standinBinary() {
  if (process.env.MESHLARK_STANDIN) return process.env.MESHLARK_STANDIN;
  const build = process.env.MESHLARK_BUILD_DIR || path.join(ROOT, "build");
  return path.join(build, "bin", "meshlark-standin");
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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One running Meshlark. The program keeps bookmarks.json beside its own
// executable, so each instance runs from a private copy (or hard link) of it.
class Meshlark {
  static async start({ scenario = {}, bookmarks } = {}) {
    const binary = standinBinary();
    if (!fs.existsSync(binary)) {
      throw new Error(`meshlark-standin not found at ${binary}; build it first (scripts/test.sh does), ` +
        "or point MESHLARK_BUILD_DIR or MESHLARK_STANDIN at it");
    }
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "meshlark-browser-"));
    const home = path.join(dir, "home");
    const programDir = path.join(dir, "program");
    fs.mkdirSync(home);
    fs.mkdirSync(programDir);
    const program = path.join(programDir, "meshlark");
    try {
      fs.linkSync(binary, program);
    } catch (e) {
      fs.copyFileSync(binary, program);
      fs.chmodSync(program, 0o755);
    }
    const scenarioFile = path.join(dir, "scenario.json");
    fs.writeFileSync(scenarioFile, JSON.stringify(scenario));
    const instance = new Meshlark(dir, programDir);
    if (bookmarks !== undefined) instance.writeBookmarks(bookmarks);

    instance.port = await freePort();
    instance.controlPort = await freePort();
    instance.process = spawn(program, ["--port", String(instance.port)], {
      cwd: dir,
      env: {
        ...process.env,
        HOME: home,
        MESHLARK_NO_BROWSER: "1",
        MESHLARK_STANDIN_SCENARIO: scenarioFile,
        MESHLARK_STANDIN_CONTROL_PORT: String(instance.controlPort),
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    instance.process.stdout.on("data", (chunk) => { instance.output += chunk; });
    instance.process.stderr.on("data", (chunk) => { instance.output += chunk; });
    instance.process.on("exit", (code, signal) => { instance.exited = { code, signal }; });
    await instance.waitUntilReady();
    return instance;
  }

  constructor(dir, programDir) {
    this.dir = dir;
    this.bookmarksFile = path.join(programDir, "bookmarks.json");
    this.output = "";
    this.exited = null;
  }

  url(route = "/") {
    return `http://127.0.0.1:${this.port}${route}`;
  }

  // Serving, and the mesh start-up done (browsing needs it).
  async waitUntilReady(timeoutMs = 30000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.exited) throw new Error(`meshlark exited early (${JSON.stringify(this.exited)}):\n${this.output}`);
      if (this.output.includes("Reticulum ready")) {
        try {
          const response = await fetch(this.url("/about"));
          if (response.status === 200) return;
        } catch (e) {
          // not listening yet
        }
      }
      await sleep(50);
    }
    throw new Error(`meshlark did not become ready within ${timeoutMs} ms:\n${this.output}`);
  }

  readBookmarks() {
    return fs.existsSync(this.bookmarksFile) ? JSON.parse(fs.readFileSync(this.bookmarksFile, "utf8")) : null;
  }

  writeBookmarks(list) {
    fs.writeFileSync(this.bookmarksFile, JSON.stringify(list, null, 2));
  }

  async control(method, route, body) {
    const response = await fetch(`http://127.0.0.1:${this.controlPort}${route}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return response.json();
  }

  // Ends the program (as Ctrl+C does) and waits for it to go.
  async stop() {
    if (!this.exited) {
      this.process.kill("SIGINT");
      const deadline = Date.now() + 5000;
      while (!this.exited && Date.now() < deadline) await sleep(20);
      if (!this.exited) this.process.kill("SIGKILL");
      while (!this.exited) await sleep(20);
    }
  }

  async close() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Flags for Chromium on a machine without outside network: no background
// connections, no first-run work; a fresh profile per launch.
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",  // containers often have a tiny /dev/shm
];

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// A page in a fresh context (its own session storage), recording script
// errors so tests can assert that nothing broke.
async function newPage(browser, { width = 1280, height = 800 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  page.scriptErrors = [];
  page.on("pageerror", (error) => page.scriptErrors.push(String(error)));
  return page;
}

// The tab's session history as the common script keeps it.
async function sessionHistory(page) {
  return page.evaluate(() => ({
    list: JSON.parse(sessionStorage.getItem("meshlark_h") || "null"),
    ptr: sessionStorage.getItem("meshlark_p"),
  }));
}

async function navButtons(page) {
  return {
    back: await page.isDisabled("#btn-back"),
    forward: await page.isDisabled("#btn-forward"),
  };
}

// Waits until the toast shows `text`.
async function waitForToast(page, text) {
  await page.waitForFunction(
    (expected) => {
      const toast = document.getElementById("toast");
      return toast.classList.contains("show") && toast.textContent === expected;
    },
    text,
    { timeout: 10000 },
  );
}

function screenshotPath(name) {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  return path.join(OUTPUT_DIR, name);
}

module.exports = {
  Meshlark,
  NODE_HASH,
  launchBrowser,
  newPage,
  sessionHistory,
  navButtons,
  waitForToast,
  screenshotPath,
};
