// The messages and compose views in the browser: sending with the client's
// own checks, the peer picker, Reply, deleting, announcing, the settings panel
// and "Delete All Messages", against the real endpoints on the scripted router.
"use strict";

const { test, before, after, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { Meshlark, launchBrowser, newPage, screenshotPath, waitForToast } = require("./harness");

const PEER = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
const SENDER = "b1b2b3b4b5b6b7b8b9babbbcbdbebfc0";
const NODE = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

let meshlark;
let browser;

before(async () => {
  meshlark = await Meshlark.start({
    scenario: { peers: [{ hash: PEER, name: "Alice" }], outbound: { outcome: "hold" } },
  });
  browser = await launchBrowser();
  // The scenario's peer announces shortly after start-up.
  const deadline = Date.now() + 10000;
  while (!(await (await fetch(meshlark.url("/messages/compose"))).text()).includes("peer-pick\"")) {
    if (Date.now() > deadline) throw new Error("the scripted peer never announced");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
});

after(async () => {
  if (browser) await browser.close();
  if (meshlark) await meshlark.close();
});

beforeEach(async () => {
  await fetch(meshlark.url("/messages/delete_all"), { method: "POST" });
});

function settingsFile() {
  const file = path.join(meshlark.dir, "home", ".meshlark", "settings.json");
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : null;
}

async function messages() {
  return (await (await fetch(meshlark.url("/api/messages"))).json()).messages;
}

// Requests the page sends to `route`, recorded from now on.
function watchRequests(page, route) {
  const seen = [];
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === route) seen.push(request);
  });
  return seen;
}

// Runs `action` and waits for the settings request it makes to be answered.
async function settingsReply(page, action) {
  const [response] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("/messages/settings")), action()]);
  return response.json();
}

async function status(page) {
  return page.$eval("#compose-status", (el) => ({ className: el.className, text: el.textContent }));
}

async function sendButton(page) {
  return page.$eval("#compose-send", (el) => ({ disabled: el.disabled, text: el.textContent }));
}

test("compose refuses an empty recipient and an empty message without asking the server", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages/compose"));
  const sends = watchRequests(page, "/messages/send");

  await page.fill("#compose-body", "hello");
  await page.fill("#compose-to", "   ");
  await page.click("#compose-send");
  assert.deepEqual(await status(page), { className: "compose-status err", text: "Recipient address is required." });

  await page.fill("#compose-to", PEER);
  await page.fill("#compose-body", "  \n ");
  await page.fill("#compose-title", " ");
  await page.click("#compose-send");
  assert.deepEqual(await status(page), { className: "compose-status err", text: "Message cannot be empty." });

  assert.equal(sends.length, 0);
  assert.deepEqual(await sendButton(page), { disabled: false, text: "\u2709 Send" });
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("a sent message shows its success and goes to the messages view 1.2 s later", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages/compose"));
  await page.fill("#compose-to", `  ${PEER.toUpperCase()} `);
  await page.fill("#compose-title", "Greetings");
  await page.fill("#compose-body", "Hello Alice");
  await page.check("input[name=method][value=propagated]");

  const clicked = Date.now();
  await page.click("#compose-send");
  await page.waitForFunction(() => document.getElementById("compose-status").className === "compose-status ok");
  assert.deepEqual(await status(page), { className: "compose-status ok", text: "Message sent \u2713" });
  assert.equal((await sendButton(page)).disabled, true, "the button stays disabled");

  await page.waitForURL(meshlark.url("/messages"), { timeout: 5000 });
  assert.ok(Date.now() - clicked >= 1150, `went on after ${Date.now() - clicked} ms`);
  const item = page.locator(".msg-item").first();
  assert.equal(await item.getAttribute("class"), "msg-item outbound");
  assert.equal(await item.locator(".msg-from").textContent(), "You \u2192 Alice");
  assert.equal(await item.locator(".msg-direction").textContent(), "outbound (via prop. node)");
  assert.equal(await item.locator(".msg-state").textContent(), "sending");
  assert.equal(await item.locator(".msg-title").textContent(), "Greetings");

  const sent = await meshlark.control("GET", "/outbound");
  assert.equal(sent.at(-1).content, "Hello Alice");
  assert.equal(sent.at(-1).to, PEER);
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("a refused send shows the server's error and gives the button back", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages/compose"));
  await page.fill("#compose-to", "abc");
  await page.fill("#compose-body", "hello");
  await page.click("#compose-send");
  await page.waitForFunction(() => !document.getElementById("compose-send").disabled);
  assert.deepEqual(await status(page), { className: "compose-status err", text: "Invalid destination hash" });
  assert.deepEqual(await sendButton(page), { disabled: false, text: "\u2709 Send" });
  assert.equal(page.url(), meshlark.url("/messages/compose"));
  assert.deepEqual(await messages(), []);
  await page.context().close();
});

test("while the request runs the button waits, then a hand-over failure gives it back", async () => {
  await meshlark.control("POST", "/outbound/script", { outcome: "hold", throw: "no interface is up" });
  try {
    const page = await newPage(browser);
    await page.goto(meshlark.url("/messages/compose"));
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route("**/messages/send", async (route) => {
      await held;
      await route.continue();
    });
    await page.fill("#compose-to", PEER);
    await page.fill("#compose-body", "hello");
    await page.click("#compose-send");
    assert.deepEqual(await sendButton(page), { disabled: true, text: "Sending..." });
    assert.deepEqual(await status(page), { className: "compose-status", text: "Resolving path and sending..." });
    release();
    await page.waitForFunction(() => !document.getElementById("compose-send").disabled);
    assert.deepEqual(await status(page), { className: "compose-status err", text: "no interface is up" });
    assert.equal((await sendButton(page)).text, "\u2709 Send");
    assert.equal((await messages())[0].state, "sending", "the record stays, in state sending");
    await page.context().close();
  } finally {
    await meshlark.control("POST", "/outbound/script", { outcome: "hold" });
  }
});

test("the peer picker fills in the recipient with the full hash", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages/compose"));
  const pick = page.locator(".peer-pick").first();
  assert.equal(await pick.locator(".peer-name").textContent(), "Alice");
  assert.equal(await pick.locator(".peer-hash").textContent(), `${PEER.slice(0, 20)}\u2026`);
  await pick.click();
  assert.equal(await page.inputValue("#compose-to"), PEER);
  await page.context().close();
});

test("Reply opens the compose view with the sender's full hash", async () => {
  await meshlark.control("POST", "/inbound", { source_hash: SENDER, title: "Hi", content: "Ping" });
  const page = await newPage(browser);
  await page.goto(meshlark.url("/about"));
  assert.equal(await page.textContent(".msg-badge"), "1");
  await page.goto(meshlark.url("/messages"));
  assert.equal(await page.locator(".msg-badge").count(), 0, "opening the view marks all read");
  const item = page.locator(".msg-item.inbound").first();
  assert.equal(await item.locator(".msg-from").textContent(), "Unknown");
  assert.equal(await item.locator(".msg-hash").textContent(), `${SENDER.slice(0, 16)}\u2026`);
  await Promise.all([page.waitForNavigation(), item.locator("text=Reply").click()]);
  assert.equal(page.url(), meshlark.url(`/messages/compose?to=${SENDER}`));
  assert.equal(await page.inputValue("#compose-to"), SENDER);
  await page.context().close();
});

test("deleting the last message leaves the list empty without the empty-state text", async () => {
  await meshlark.control("POST", "/inbound", { source_hash: SENDER, title: "", content: "only one" });
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages"));
  assert.equal(await page.locator(".msg-item").count(), 1);
  await page.click(".msg-item .bm-del");
  await waitForToast(page, "Message deleted");
  assert.equal(await page.locator(".msg-item").count(), 0);
  assert.equal(await page.locator(".msg-list").count(), 1);
  assert.equal(await page.locator(".msg-empty").count(), 0);
  assert.deepEqual(await messages(), []);

  await page.reload();
  assert.equal(await page.locator(".msg-empty").count(), 1, "the next load shows the empty state");
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("Announce asks the router and says so", async () => {
  const before = (await meshlark.control("GET", "/router")).announces;
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages"));
  await page.click("text=Announce");
  await waitForToast(page, "Announce sent \u2713");
  assert.equal((await meshlark.control("GET", "/router")).announces, before + 1);
  await page.context().close();
});

test("the settings panel is hidden at load and saves each of its three settings", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages"));
  assert.equal(await page.isVisible("#msg-settings"), false);
  await page.click("#msg-settings-toggle");
  assert.equal(await page.isVisible("#msg-settings"), true);
  assert.equal(await page.inputValue("#set-display-name"), "");
  assert.equal(await page.inputValue("#set-prop-node"), "");

  assert.deepEqual(await settingsReply(page, () => page.check("#set-save-msgs")), { ok: true });
  await waitForToast(page, "Setting saved \u2713");
  assert.equal(settingsFile().save_messages, true);

  await page.fill("#set-display-name", "  Browser Name ");
  assert.deepEqual(await settingsReply(page, () => page.click("#save-display-name")), { ok: true });
  await waitForToast(page, "Setting saved \u2713");
  assert.equal(settingsFile().display_name, "Browser Name");

  await page.fill("#set-prop-node", "abc");
  await settingsReply(page, () => page.click("#save-prop-node"));
  await waitForToast(page, "Error: Invalid propagation node hash: odd number of hexadecimal digits");
  assert.equal(settingsFile().propagation_node, "");

  await page.fill("#set-prop-node", NODE);
  assert.deepEqual(await settingsReply(page, () => page.click("#save-prop-node")), { ok: true });
  await waitForToast(page, "Setting saved \u2713");
  assert.equal(settingsFile().propagation_node, NODE);
  assert.equal((await meshlark.control("GET", "/router")).propagation_node, NODE);

  await page.reload();
  assert.equal(await page.isVisible("#msg-settings"), false, "hidden again at every load");
  assert.equal(await page.isChecked("#set-save-msgs"), true);
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
  await fetch(meshlark.url("/messages/settings"), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ save_messages: false, propagation_node: "" }),
  });
});

test("the link reuse checkbox is off at first, saves reuse_links both ways and shows it after a reload", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages"));
  await page.click("#msg-settings-toggle");
  const label = await page.textContent("label:has(#set-reuse-links)");
  assert.equal(label.trim(), "Reuse links to a node (faster on slow meshes)");
  assert.equal(await page.isChecked("#set-reuse-links"), false);
  for (const on of [true, false, true]) {
    const click = () => (on ? page.check("#set-reuse-links") : page.uncheck("#set-reuse-links"));
    assert.deepEqual(await settingsReply(page, click), { ok: true });
    assert.equal(settingsFile().reuse_links, on);
  }
  await page.reload();
  await page.click("#msg-settings-toggle");
  assert.equal(await page.isChecked("#set-reuse-links"), true);
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
  await fetch(meshlark.url("/messages/settings"), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ reuse_links: false }),
  });
});

test("Delete All Messages sends nothing when cancelled and empties the store when confirmed", async () => {
  await meshlark.control("POST", "/inbound", { source_hash: SENDER, title: "keep?", content: "x" });
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages"));
  await page.click("#msg-settings-toggle");
  const deletes = watchRequests(page, "/messages/delete_all");

  const dialogs = [];
  page.once("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss();
  });
  await page.click("#msg-delete-all");
  await page.waitForTimeout(300);
  assert.deepEqual(dialogs, ["Delete all messages?"]);
  assert.equal(deletes.length, 0);
  assert.equal((await messages()).length, 1);

  page.once("dialog", (dialog) => dialog.accept());
  await Promise.all([page.waitForNavigation(), page.click("#msg-delete-all")]);
  assert.equal(deletes.length, 1);
  assert.deepEqual(await messages(), []);
  assert.equal(await page.locator(".msg-empty").count(), 1);
  await page.context().close();
});

// lxmd's announce of a propagation node that accepts messages at stamp cost 16:
// [False, timebase, True, 256, 10240, [16, 3, 18], {1: b"Relay"}].
const RELAY = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
const RELAY_APP_DATA = "97c2ce6553f100c3cd0100cd2800931003128101c40552656c6179";

test("the propagation node picker fills the field, and Sync shows how the download went", async () => {
  await meshlark.control("POST", "/announce", { aspect: "lxmf.propagation", hash: RELAY, app_data_hex: RELAY_APP_DATA });
  const page = await newPage(browser);
  await page.goto(meshlark.url("/messages"));
  assert.equal((await page.textContent("#msg-sync")).trim(), "\u21C5 Sync");

  // No node set yet: the server's reason, and the button stays as it was.
  await page.click("#msg-sync");
  await waitForToast(page, "Sync failed: No propagation node is set. Choose one under Settings, then sync again.");

  await page.click("#msg-settings-toggle");
  const pick = page.locator(".pn-pick", { hasText: "Relay" });
  assert.match(await pick.textContent(), /stamp cost 16/);
  assert.match(await pick.textContent(), /accepts messages/);
  await pick.click();
  assert.equal(await page.inputValue("#set-prop-node"), RELAY);
  assert.deepEqual(await settingsReply(page, () => page.click("#save-prop-node")), { ok: true });
  assert.equal((await meshlark.control("GET", "/router")).propagation_node, RELAY);

  await page.fill("#set-sync-interval", "-3");
  await settingsReply(page, () => page.click("#save-sync-interval"));
  await waitForToast(page, "Error: Sync interval must be a whole number of minutes, 0 or more (0 turns automatic syncing off).");
  await page.fill("#set-sync-interval", "0");
  assert.deepEqual(await settingsReply(page, () => page.click("#save-sync-interval")), { ok: true });
  assert.equal(settingsFile().sync_interval_minutes, 0);

  // The scripted node holds nothing for us: the download ends at once.
  await page.click("#msg-sync");
  await waitForToast(page, "No new messages");
  assert.equal((await page.textContent("#msg-sync")).trim(), "\u21C5 Synced \u2713");
  assert.equal(await page.getAttribute("#msg-sync", "data-state"), "done");
  assert.match(await page.textContent("#msg-sync-summary"), /^Last sync \d{4}-\d{2}-\d{2} \d{2}:\d{2}: no new messages$/);
  await page.reload();
  assert.match(await page.textContent("#msg-sync-summary"), /^Last sync \d{4}-\d{2}-\d{2} \d{2}:\d{2}: no new messages$/,
               "the server writes the same line");
  await page.click("#msg-settings-toggle");
  assert.deepEqual(page.scriptErrors, []);
  await page.screenshot({ path: screenshotPath("messages-sync.png"), fullPage: true });
  await page.context().close();
  await fetch(meshlark.url("/messages/settings"), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ propagation_node: "", sync_interval_minutes: 30 }),
  });
});
