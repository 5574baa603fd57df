// Fetches from a reference Nomad Network node in Chromium (the pinned
// nomadnet on its own reference rnsd, see tests/interop/micron_node.py), with
// the real `meshlark` attached to that rnsd with a private HOME: the settings
// panel's download limit refuses a file the node announces as larger, saying
// so; within it, a 2 MB file downloads whole under the node's name while the
// loading bar shows how much has come; a partial loads and refreshes at its
// interval; Stop during a slow page keeps the page shown, and the node sees
// the link close.
//
// The steps run in order in one browser tab.
"use strict";

const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { waitForToast, screenshotPath } = require("./harness");
const { meshRun } = require("./real_mesh_harness");

const NODE_SCRIPT = path.resolve(__dirname, "..", "interop", "micron_node.py");
// A page fetch may take up to about 50 s by design; every wait for a page is bounded above that.
const PAGE_TIMEOUT = 70000;

const run = meshRun({
  name: "Fetch Lark",
  meshOptions: { script: NODE_SCRIPT, lifetimeS: 900 },
  viewport: { width: 1280, height: 800 },
  ready: async (started) => {
    ({ mesh, meshlark, page } = started);
    ({ node } = mesh.ready);
    cdp = await page.context().newCDPSession(page);
  },
});
const step = run.step;
let mesh;
let meshlark;
let page;
let node;
let cdp;

async function go(route) {
  const response = await page.goto(meshlark.url(route), { timeout: PAGE_TIMEOUT });
  assert.equal(response.status(), 200, route);
  assert.equal(await page.locator(".error-box").count(), 0, await page.locator("#content").innerText());
  return response;
}

// The lines of a mark file the node's programs write; none before the first.
function marks(name) {
  const file = path.join(mesh.ready.marks, name);
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

// How many links to the node have come up and closed, by the node's own log.
function nodeLinks() {
  const lines = fs.existsSync(node.log) ? fs.readFileSync(node.log, "utf8").split("\n") : [];
  return {
    opened: lines.filter((l) => l.includes("Peer connected to")).length,
    closed: lines.filter((l) => l.includes("Peer disconnected from")).length,
  };
}

// While a navigation is pending, Playwright's page calls (and the DevTools
// protocol's evaluations and screenshots) wait for it to end. So the page
// records what its loading bar shows as it changes, read once the navigation
// is over, and the pictures while it runs are the frames Chromium draws.
async function recordBar() {
  await page.evaluate(() => {
    window.barLog = [];
    const bar = document.getElementById("fetch-progress");
    const stage = document.getElementById("fetch-stage");
    const note = () => window.barLog.push({ t: Date.now(), text: bar.hidden ? null : stage.textContent });
    new MutationObserver(note).observe(bar, { attributes: true, childList: true, subtree: true, characterData: true });
  });
}
const barLog = () => page.evaluate(() => window.barLog);

// Keeps the frames Chromium draws (each with its time, in ms since the epoch) until stopped.
async function filmPage() {
  const frames = [];
  const onFrame = ({ data, metadata, sessionId }) => {
    frames.push({ t: metadata.timestamp * 1000, data });
    cdp.send("Page.screencastFrameAck", { sessionId }).catch(() => {});
  };
  cdp.on("Page.screencastFrame", onFrame);
  await cdp.send("Page.startScreencast", { format: "png", everyNthFrame: 1 });
  return async () => {
    await cdp.send("Page.stopScreencast");
    cdp.off("Page.screencastFrame", onFrame);
    return frames;
  };
}

// Saves the last frame drawn while the bar showed `entry` (before the next change), if any.
function saveFrameOf(frames, log, entry, name) {
  const next = log[log.indexOf(entry) + 1];
  const during = frames.filter((f) => f.t >= entry.t && (!next || f.t < next.t));
  if (during.length === 0) return false;
  fs.writeFileSync(screenshotPath(name), Buffer.from(during[during.length - 1].data, "base64"));
  return true;
}

// Clicks a link of the page from its own script: a click by the driver would
// wait for the navigation it starts.
async function clickLink(text) {
  await page.locator(".page-body a", { hasText: text }).evaluate((link) => link.click());
}

async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === "function" ? what() : what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Saves a setting through the settings panel, as a user does.
async function saveSetting(field, button, value, toast) {
  await go("/messages");
  await page.click("#msg-settings-toggle");
  await page.fill(field, value);
  await page.click(button);
  await waitForToast(page, toast);
}

step("the settings panel reads pages as standard Micron and takes a download limit", async () => {
  await go("/messages");
  await page.click("#msg-settings-toggle");
  await page.selectOption("#set-micron-dialect", "standard");
  await waitForToast(page, "Setting saved \u2713");
  assert.equal(await page.inputValue("#set-max-download"), "64");
  await saveSetting("#set-max-download", "#save-max-download", "0",
    "Error: max_download_mb must be a whole number of megabytes from 1 to 4096");
  await saveSetting("#set-max-download", "#save-max-download", "1", "Setting saved \u2713");
  await go("/messages");
  assert.equal(await page.inputValue("#set-max-download"), "1");
  assert.deepEqual(page.scriptErrors, []);
});

step("a file over the limit is refused before it starts, saying its size, the limit and where it is set", async () => {
  await go(`/page/${node.destination}/fetches.mu`);
  await Promise.all([page.waitForNavigation({ timeout: PAGE_TIMEOUT }),
    page.click(".page-body a:text('Download the big file')")]);
  const error = await page.locator(".error-box").innerText();
  assert.ok(error.includes("The file is 2.0 MB, over the download limit of 1 MB."), error);
  assert.ok(error.includes("Largest download (MB)"), error);
  await page.screenshot({ path: screenshotPath("fetch-over-the-limit.png") });
  await saveSetting("#set-max-download", "#save-max-download", "64", "Setting saved \u2713");
  assert.deepEqual(page.scriptErrors, []);
});

step("a 2 MB file downloads whole under the node's name, the bar showing how much has come", async () => {
  await go(`/page/${node.destination}/fetches.mu`);
  await recordBar();
  const stopFilming = await filmPage();
  // Over loopback the transfer would be over before the bar's next look; the
  // node answers as over a slow link instead.
  mesh.command({ cmd: "slow_node", on: true });
  await mesh.waitFor((l) => l.event === "slow_node" && l.on, 10000, "the node slowed");
  const downloaded = page.waitForEvent("download", { timeout: PAGE_TIMEOUT });
  await clickLink("Download the big file");
  const download = await downloaded;
  const startedAt = Date.now();
  mesh.command({ cmd: "slow_node", on: false });
  const file = path.join(run.runDir, "downloaded.bin");
  await download.saveAs(file);
  const frames = await stopFilming();
  const log = await barLog();

  assert.equal(download.suggestedFilename(), mesh.ready.file.name);
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.length, 2 * 1024 * 1024);
  assert.equal(crypto.createHash("sha256").update(bytes).digest("hex"), mesh.ready.file.sha256);
  // Before the download began (once every byte was in) the bar went through
  // the stages and showed shares on the way, never going back.
  const shown = log.filter((e) => e.t < startedAt && e.text);
  const shares = shown.map((e) => /^Receiving (\d+) % of 2\.0 MB$/.exec(e.text)).filter(Boolean)
    .map((m) => Number(m[1]));
  assert.ok(shares.some((share) => share > 0 && share < 100), `the bar while it ran: ${JSON.stringify(log)}`);
  assert.deepEqual(shares, [...shares].sort((a, b) => a - b), JSON.stringify(log));
  const midway = shown.find((e) => /^Receiving [1-9]\d? % of 2\.0 MB$/.test(e.text));
  assert.ok(saveFrameOf(frames, log, midway, "fetch-download-progress.png"),
    `a frame was drawn while the bar said "${midway.text}"`);
  // The download leaves the page as it was.
  assert.equal(new URL(page.url()).pathname, `/page/${node.destination}/fetches.mu`);
  await page.waitForFunction(() => document.getElementById("fetch-progress").hidden, null, { timeout: 10000 });
  assert.deepEqual(page.scriptErrors, []);
});

step("a partial loads after its page and refreshes at its interval", async () => {
  const before = marks("ticks").length;
  await go(`/page/${node.destination}/ticking.mu`);
  const partial = page.locator(".page-body .mu-partial");
  await partial.getByText(`Tick number ${before + 1}`).waitFor({ timeout: PAGE_TIMEOUT });
  // The interval brings a second request the node answers, and the partial shows its answer.
  await partial.getByText(`Tick number ${before + 2}`).waitFor({ timeout: PAGE_TIMEOUT });
  assert.ok(marks("ticks").length >= before + 2);
  assert.equal(new URL(page.url()).pathname, `/page/${node.destination}/ticking.mu`);
  await page.screenshot({ path: screenshotPath("fetch-partial-refreshed.png") });
  assert.deepEqual(page.scriptErrors, []);
});

step("Stop during a slow page keeps the page shown, and the node sees the link close", async () => {
  await go(`/page/${node.destination}/fetches.mu`);
  const shown = await page.locator(".page-body").innerText();
  // Every link of the fetches so far has closed (each is torn down once its answer is in).
  const before = await until(() => {
    const links = nodeLinks();
    return links.opened > 0 && links.opened === links.closed ? links : null;
  }, PAGE_TIMEOUT, "the earlier links to close");
  // Where the Stop button sits once the bar shows (measured with the bar shown
  // for a moment): the mouse clicks it there while the navigation is pending.
  const stop = await page.evaluate(() => {
    const bar = document.getElementById("fetch-progress");
    bar.hidden = false;
    const box = document.getElementById("fetch-stop").getBoundingClientRect();
    bar.hidden = true;
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  });
  await recordBar();
  const stopFilming = await filmPage();
  await clickLink("The slow page");
  // The request is with the node, whose page program is under way, and the page has asked since.
  await until(() => marks("slow").includes("started"), PAGE_TIMEOUT, "the slow page's program to start");
  await page.waitForResponse((r) => /\/fetches\/[0-9a-f]+$/.test(r.url()) && r.status() === 200,
    { timeout: 10000 });
  const cancelled = page.waitForRequest((r) => r.method() === "POST" && /\/fetches\/[0-9a-f]+\/cancel$/.test(r.url()));
  await new Promise((resolve) => setTimeout(resolve, 500));  // a frame or two of the bar
  await page.mouse.click(stop.x, stop.y);
  await cancelled;
  // The node sees the link close while its program still runs: before the page could have come.
  const after = await until(() => {
    const links = nodeLinks();
    return links.closed > before.closed ? links : null;
  }, PAGE_TIMEOUT, "the node to log the link closing");
  assert.equal(after.opened, before.opened + 1, "one link was opened for the slow page");
  assert.equal(after.closed, after.opened);
  assert.ok(!marks("slow").includes("finished"), "the link closed before the slow page was ready");
  assert.equal(new URL(page.url()).pathname, `/page/${node.destination}/fetches.mu`);
  assert.equal(await page.locator(".page-body").innerText(), shown);
  assert.equal(await page.locator("#fetch-progress").isHidden(), true);
  const frames = await stopFilming();
  const log = await barLog();
  const waiting = log.find((e) => e.text === "Sending the request\u2026");
  assert.ok(waiting, JSON.stringify(log));
  assert.ok(saveFrameOf(frames, log, waiting, "fetch-slow-page-loading.png"));
  assert.equal(log[log.length - 1].text, null, "the bar is gone once stopped");
  await page.screenshot({ path: screenshotPath("fetch-stopped.png") });
  assert.deepEqual(page.scriptErrors, []);
});
