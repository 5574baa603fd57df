// Meshlark end to end on a real mesh: the reference rnsd, a reference Nomad
// Network node, reference LXMF clients and a reference propagation node (see
// tests/interop/e2e_mesh.py), the real `meshlark` attached to that rnsd with a
// private HOME, and a user's steps in Chromium: browsing, history, bookmarks,
// the source route, the nodes view, announcing, sending and receiving
// messages, delivery through the propagation node, and restarts of meshlark
// and of rnsd.
//
// The steps run in order in one browser tab and build on each other.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { sessionHistory, waitForToast, screenshotPath } = require("./harness");
const { eventually, meshRun } = require("./real_mesh_harness");

const OUR_NAME = "E2E Lark";
// A page fetch may take up to about 50 s by design; every wait for a page is bounded above that.
const PAGE_TIMEOUT = 70000;

const run = meshRun({
  name: OUR_NAME,
  ready: async (started) => {
    ({ mesh, meshlark, page } = started);
    ({ node, pages } = mesh.ready);
  },
});
const step = run.step;
let mesh;
let meshlark;
let page;
let node;
let pages;

const hex = (text) => Buffer.from(text, "utf8").toString("hex");

async function go(route) {
  const response = await page.goto(meshlark.url(route), { timeout: PAGE_TIMEOUT });
  assert.equal(response.status(), 200, route);
  return response;
}

async function clickAndWait(selector) {
  await Promise.all([page.waitForNavigation({ timeout: PAGE_TIMEOUT }), page.click(selector)]);
}

const texts = (selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent));

// Reloads the compose view until the peer picker lists `name`.
async function waitForPeer(name, destination) {
  await eventually(async () => {
    await go("/messages/compose");
    return (await texts(".peer-pick .peer-name")).includes(name);
  }, 30000, `${name} in the compose view's peer picker`, 1000);
  const entry = page.locator(".peer-pick", { hasText: name });
  assert.equal(await entry.locator(".peer-hash").textContent(), `${destination.slice(0, 20)}\u2026`);
  return entry;
}

// Composes and sends one message in the browser; returns when the view has gone on to /messages.
async function compose({ pick, to, title, body, method }) {
  if (pick) {
    await pick.click();
    assert.equal(await page.inputValue("#compose-to"), to);
  } else {
    await go("/messages/compose");
    await page.fill("#compose-to", to);
  }
  await page.fill("#compose-title", title);
  await page.fill("#compose-body", body);
  await page.check(`input[name=method][value=${method}]`);
  await page.click("#compose-send");
  await page.waitForFunction(() => document.getElementById("compose-status").className !== "compose-status",
    null, { timeout: 30000 });
  const status = await page.$eval("#compose-status", (el) => ({ className: el.className, text: el.textContent }));
  assert.deepEqual(status, { className: "compose-status ok", text: "Message sent \u2713" });
  await page.waitForURL(meshlark.url("/messages"), { timeout: 10000 });
}

// Reloads /messages until the item for the message with `title` shows `state`; returns that item's texts.
async function waitForState(title, state, timeoutMs) {
  return eventually(async () => {
    await go("/messages");
    const items = await page.$$eval(".msg-item", (els) => els.map((el) => ({
      className: el.className,
      from: el.querySelector(".msg-from").textContent,
      hash: el.querySelector(".msg-hash").textContent,
      direction: el.querySelector(".msg-direction").textContent,
      state: el.querySelector(".msg-state").textContent,
      stateClass: el.querySelector(".msg-state").className,
      title: el.querySelector(".msg-title")?.textContent ?? "",
      body: el.querySelector(".msg-body").textContent,
    })));
    const item = items.find((i) => i.title === title);
    assert.ok(item, `no message "${title}" in /messages: ${JSON.stringify(items)}`);
    assert.notEqual(item.state, "failed", `"${title}" failed`);
    return item.state === state ? item : null;
  }, timeoutMs, `message "${title}" in state ${state}`, 1000);
}

step("the node appears with its name in /nodes after its announce", async () => {
  await eventually(async () => {
    await go("/nodes");
    return (await texts(".nodes-table .node-name")).includes(node.name);
  }, 60000, "the node in /nodes", 2000);
  const row = page.locator(".nodes-table tbody tr", { hasText: node.name });
  assert.ok((await row.locator(".node-hash").textContent()).startsWith(node.destination.slice(0, 16)));
  // The reference node announces once before its name is in place, then again with it.
  assert.ok(Number(await row.locator(".node-count").textContent()) >= 1);
  await page.screenshot({ path: screenshotPath("real-mesh-nodes.png"), fullPage: true });
});

step("the node's hash typed into the address bar shows its index page rendered", async () => {
  await go("/");
  await page.fill("#addr-input", node.destination);
  await Promise.all([page.waitForNavigation({ timeout: PAGE_TIMEOUT }), page.press("#addr-input", "Enter")]);
  assert.equal(new URL(page.url()).pathname, "/go");
  assert.equal(await page.title(), `Meshlark \u00b7 ${node.destination.slice(0, 10)}.../index.mu`);
  assert.equal(await page.inputValue("#addr-input"), node.destination);
  assert.equal(await page.locator(".error-box").count(), 0, await page.locator("#content").innerText());

  const body = page.locator(".page-body");
  assert.deepEqual(await body.locator("h2").allTextContents(), ["Meshlark Test Node"]);
  assert.deepEqual(await body.locator("h3").allTextContents(), ["Pages on this node"]);
  assert.deepEqual(await body.locator("h4").allTextContents(), ["Third level"]);
  assert.equal(await body.locator("hr").count(), 1);
  const base = `/page/${node.destination}`;
  assert.deepEqual(await body.locator("a").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")])), [
    ["About this node", `${base}/about.mu`],
    ["A long page", `${base}/long.mu`],
    ["An empty page", `${base}/empty.mu`],
    ["A missing page", `${base}/missing.mu`],
  ]);
  const styled = await body.locator("span[style]").evaluateAll((spans) =>
    spans.map((s) => [s.textContent, s.getAttribute("style")]));
  assert.deepEqual(styled, [["Red text", "color:#ff5555"], ["on blue", "background:#0000ff;padding:0 2px"]]);
  assert.deepEqual(await body.locator("strong").allTextContents(), ["bold words"]);
  // Markup characters in the page's text are shown as text.
  assert.ok((await body.innerText()).includes("Plain text with <angle brackets> & an ampersand."));
  assert.deepEqual(await sessionHistory(page), { list: [node.destination], ptr: "0" });
  await page.screenshot({ path: screenshotPath("real-mesh-page.png"), fullPage: true });
  assert.deepEqual(page.scriptErrors, []);
});

step("a link leads to the next page; Back and Forward move over the tab's history", async () => {
  await clickAndWait("text=About this node");
  const about = `${node.destination}/about.mu`;
  assert.equal(new URL(page.url()).pathname, `/page/${about}`);
  assert.deepEqual(await page.locator(".page-body h2").allTextContents(), ["About"]);
  assert.ok((await page.locator(".page-body").innerText()).includes("Gr\u00fc\u00dfe aus dem Netz \u2014 \u{1F30D}"));
  assert.equal(await page.inputValue("#addr-input"), about);
  assert.deepEqual(await sessionHistory(page), { list: [node.destination, about], ptr: "1" });

  await clickAndWait("#btn-back");
  assert.equal(new URL(page.url()).pathname, `/page/${node.destination}`);
  assert.deepEqual(await page.locator(".page-body h2").allTextContents(), ["Meshlark Test Node"]);
  assert.deepEqual(await sessionHistory(page), { list: [node.destination, about], ptr: "0" });

  await clickAndWait("#btn-forward");
  assert.equal(new URL(page.url()).pathname, `/page/${about}`);
  assert.deepEqual(await page.locator(".page-body h2").allTextContents(), ["About"]);
  assert.deepEqual(await sessionHistory(page), { list: [node.destination, about], ptr: "1" });

  // A page in a directory of the node, then back to the about page.
  const guide = `${node.destination}/docs/guide.mu`;
  await clickAndWait("text=The guide");
  assert.equal(new URL(page.url()).pathname, `/page/${guide}`);
  assert.deepEqual(await page.locator(".page-body h2").allTextContents(), ["Guide"]);
  assert.deepEqual(await page.locator(".meta span").allTextContents(),
    [`\u{1F4E1} ${node.destination}`, "\u{1F4C4} /docs/guide.mu"]);
  await clickAndWait("#btn-back");
  assert.deepEqual(await sessionHistory(page), { list: [node.destination, about, guide], ptr: "1" });
  assert.deepEqual(page.scriptErrors, []);
});

step("a bookmarked page is listed in /bookmarks and opens from there", async () => {
  const about = `${node.destination}/about.mu`;
  const label = `${node.destination.slice(0, 10)}.../about.mu`;
  await page.click("#bm-star");
  await waitForToast(page, "Bookmarked \u2605");
  const saved = JSON.parse(fs.readFileSync(meshlark.bookmarksFile, "utf8"));
  assert.deepEqual(saved.map((b) => [b.addr, b.label]), [[about, label]]);

  await go("/bookmarks");
  const item = page.locator(".bm-item");
  assert.equal(await item.count(), 1);
  assert.equal(await item.locator(".bm-addr").textContent(), about);
  assert.ok((await item.locator("a").textContent()).startsWith(label));
  await clickAndWait(".bm-item a");
  assert.equal(new URL(page.url()).pathname, `/page/${about}`);
  assert.deepEqual(await page.locator(".page-body h2").allTextContents(), ["About"]);
  assert.equal(await page.getAttribute("#bm-star", "class"), "bm-star saved");
});

step("/raw gives each page's source as it is on the node", async () => {
  for (const [route, name] of [[`/raw/${node.destination}`, "index.mu"], [`/raw/${node.destination}/about.mu`, "about.mu"],
    [`/raw/${node.destination}/docs/guide.mu`, "docs/guide.mu"], [`/raw/${node.destination}/long.mu`, "long.mu"],
    [`/raw/${node.destination}/empty.mu`, "empty.mu"]]) {
    const response = await go(route);
    assert.equal(response.headers()["content-type"], "text/plain; charset=utf-8", route);
    assert.equal(await response.text(), pages[name], route);
  }
  // As the browser shows it.
  await go(`/raw/${node.destination}/index.mu`);
  assert.equal(await page.locator("pre").textContent(), pages["index.mu"]);
});

step("a page larger than one packet, an empty page and a missing page", async () => {
  await go(`/page/${node.destination}/long.mu`);
  const source = pages["long.mu"].split("\n");
  const paragraphs = await texts(".page-body p:not(.spacer)");
  assert.equal(paragraphs.length, source.filter((l) => /^\d{6} /.test(l)).length);
  assert.equal(paragraphs.at(-1), source.at(-3));
  assert.deepEqual(await page.locator(".page-body h2").allTextContents(), ["Generated page", "End of the long page"]);

  await go(`/page/${node.destination}`);
  await clickAndWait("text=An empty page");
  assert.deepEqual(await texts(".page-body p"), ["This page is empty."]);
  assert.equal(await page.getAttribute(".page-body p", "class"), "empty");

  // The node answers nothing for a page it does not have; the request runs out.
  await go(`/page/${node.destination}`);
  await clickAndWait("text=A missing page");
  assert.equal(await page.locator(".error-box .label").textContent(), "\u26a0 Could not load page");
  assert.equal(await page.locator(".error-box > div:not([class])").textContent(),
    "Page request failed or timed out on the remote node.");
  assert.equal(await page.inputValue("#addr-input"), `${node.destination}/missing.mu`);
});

step("an announce from /messages reaches the reference client with our display name", async () => {
  await go("/messages");
  assert.equal(await page.textContent("#my-lxmf-addr"), meshlark.lxmfAddress);
  const from = mesh.mark();
  await page.click("text=Announce");
  await waitForToast(page, "Announce sent \u2713");
  const heard = await mesh.waitFor((l) => l.peer === "client" && l.event === "heard" &&
    l.destination === meshlark.lxmfAddress, 30000, "our announce at the reference client", { from });
  assert.equal(heard.name, OUR_NAME);
});

step("a message composed in the browser reaches the reference client and turns \"sent\"", async () => {
  const client = mesh.ready.client;
  mesh.command({ cmd: "client_announce" });
  const pick = await waitForPeer(client.name, client.destination);
  const from = mesh.mark();
  // Longer than one link packet, and not all ASCII.
  const body = "Hello from the browser,\nover the real mesh. Gr\u00fc\u00dfe \u{1F30D}\n" +
    "A line of a longer message, as people write them. ".repeat(40).trim();
  await compose({ pick, to: client.destination, title: "E2E direct", body, method: "direct" });

  const got = await mesh.waitFor((l) => l.peer === "client" && l.event === "message" && l.title === hex("E2E direct"),
    60000, "our message at the reference client", { from });
  assert.equal(got.content, hex(body));
  assert.equal(got.source, meshlark.lxmfAddress);
  assert.equal(got.validated, true);

  const item = await waitForState("E2E direct", "sent", 60000);
  assert.equal(item.className, "msg-item outbound");
  assert.equal(item.stateClass, "msg-state sent");
  assert.equal(item.from, `You \u2192 ${client.name}`);
  assert.equal(item.hash, `${client.destination.slice(0, 16)}\u2026`);
  assert.equal(item.direction, "outbound");
  assert.equal(item.body, body);
});

step("a message from the reference client raises the unread badge and shows in /messages", async () => {
  const client = mesh.ready.client;
  const from = mesh.mark();
  const content = "Hello Meshlark, from the reference client. \u00a1Hola! \u{1F4E1}\n" +
    "More than fits in one packet. ".repeat(30).trim();
  mesh.command({ cmd: "client_send", id: "to-us", to: meshlark.lxmfAddress, title: "E2E inbound", content });
  const outcome = await mesh.waitFor((l) => l.peer === "client" && ["delivered", "failed", "send_error"].includes(l.event) &&
    l.id === "to-us", 60000, "the reference client's delivery", { from });
  assert.equal(outcome.event, "delivered", JSON.stringify(outcome));

  // The sender's proof can overtake our storing of the message.
  await eventually(async () => {
    await go("/");
    return (await texts(".msg-badge")).join() === "1";
  }, 15000, "the unread badge showing 1");

  await go("/messages");
  const item = page.locator(".msg-item").first();
  assert.equal(await item.getAttribute("class"), "msg-item inbound");
  assert.equal(await item.locator(".msg-from").textContent(), client.name);
  assert.equal(await item.locator(".msg-hash").textContent(), `${client.destination.slice(0, 16)}\u2026`);
  assert.equal(await item.locator(".msg-direction").textContent(), "\u2190 inbound");
  assert.equal(await item.locator(".msg-state").textContent(), "delivered");
  assert.equal(await item.locator(".msg-title").textContent(), "E2E inbound");
  assert.equal(await item.locator(".msg-body").textContent(), content);
  assert.equal(await item.locator(".msg-btn-reply").getAttribute("href"), `/messages/compose?to=${client.destination}`);
  await page.screenshot({ path: screenshotPath("real-mesh-messages.png"), fullPage: true });

  // Opening /messages read it: no badge any more.
  await go("/");
  assert.equal(await page.locator(".msg-badge").count(), 0);
  assert.deepEqual(page.scriptErrors, []);
});

step("a message sent via the propagation node reaches a client that was offline, once it syncs", async () => {
  const { offline, propagation } = mesh.ready;
  await go("/messages");
  await page.click("#msg-settings-toggle");
  await page.fill("#set-prop-node", propagation.destination);
  await page.click("#save-prop-node");
  await waitForToast(page, "Setting saved \u2713");
  const settings = JSON.parse(fs.readFileSync(path.join(meshlark.home, ".meshlark", "settings.json"), "utf8"));
  assert.equal(settings.propagation_node, propagation.destination);

  // The recipient comes up, announces and goes offline again.
  let from = mesh.mark();
  mesh.command({ cmd: "offline_announce" });
  await mesh.waitFor((l) => l.event === "offline_gone", 90000, "the offline client's announce", { from });
  await waitForPeer(offline.name, offline.destination);

  const body = "Stored at the propagation node until you come back.";
  await compose({ to: offline.destination, title: "E2E propagated", body, method: "propagated" });
  const item = await waitForState("E2E propagated", "sent", 180000);
  assert.equal(item.direction, "outbound (via prop. node)");
  assert.equal(item.from, `You \u2192 ${offline.name}`);

  from = mesh.mark();
  mesh.command({ cmd: "offline_sync" });
  const got = await mesh.waitFor((l) => l.peer === "offline" && l.event === "message", 150000,
    "the message at the client after its sync", { from });
  assert.equal(got.title, hex("E2E propagated"));
  assert.equal(got.content, hex(body));
  assert.equal(got.source, meshlark.lxmfAddress);
  assert.equal(got.method, 3, "delivered by propagation");
  const sync = await mesh.waitFor((l) => l.peer === "offline" && l.event === "sync", 150000, "the end of the sync",
    { from });
  assert.equal(sync.messages, 1);
});

step("after a restart: the same LXMF address, the saved messages and bookmarks, and the node reached through a path request", async () => {
  await go("/messages");
  await page.click("#msg-settings-toggle");
  await page.check("#set-save-msgs");
  await waitForToast(page, "Setting saved \u2713");
  const titles = await texts(".msg-item .msg-title");
  assert.equal(titles.length, 3);
  const address = meshlark.lxmfAddress;

  await meshlark.stop();
  await meshlark.launch();
  assert.equal(meshlark.lxmfAddress, address);
  assert.ok(meshlark.output.includes(`[Meshlark] Loaded ${titles.length} saved messages`), meshlark.output);
  await go("/messages");
  assert.deepEqual(await texts(".msg-item .msg-title"), titles);

  // This run has heard no announce of the node: the page fetch asks rnsd for the path.
  await go("/nodes");
  assert.equal(await page.locator(".nodes-table:not(.nodes-before .nodes-table)").count(), 0);
  // ... and remembers it from the run before.
  assert.equal(await page.locator(".nodes-before .nodes-table tbody tr").count(), 1);
  await go("/bookmarks");
  await clickAndWait(".bm-item a");
  assert.deepEqual(await page.locator(".page-body h2").allTextContents(), ["About"]);
  assert.ok(meshlark.output.includes("Path already known: False"), meshlark.output);
  assert.match(meshlark.output, /Path found after \d+\.\ds/);
});

step("rnsd restarted under a running meshlark: it re-attaches, and pages and messages work again", async () => {
  const client = mesh.ready.client;
  const output = meshlark.output.length;
  let from = mesh.mark();
  mesh.command({ cmd: "restart_rnsd" });
  await mesh.waitFor((l) => l.event === "rnsd_restarted", 60000, "rnsd restarted", { from });
  await eventually(async () => meshlark.output.slice(output).includes("Re-attached to the shared instance"), 60000,
    "meshlark re-attached", 200);

  // The new rnsd learns our LXMF destination again without an announce from the user.
  from = mesh.mark();
  mesh.command({ cmd: "path", destination: meshlark.lxmfAddress, timeout: 30 });
  const path = await mesh.waitFor((l) => l.event === "path_result", 60000, "a path to us from the new rnsd", { from });
  assert.equal(path.found, true, "the new rnsd found no path to our LXMF address");
  assert.ok(path.app_data.includes(hex(OUR_NAME)), `our name in the app data ${path.app_data}`);

  await go(`/page/${node.destination}/about.mu`);
  assert.equal(await page.locator(".error-box").count(), 0, await page.locator("#content").innerText());
  assert.deepEqual(await page.locator(".page-body h2").allTextContents(), ["About"]);

  from = mesh.mark();
  await compose({ to: client.destination, title: "E2E after restart", body: "Still here.", method: "direct" });
  await mesh.waitFor((l) => l.peer === "client" && l.event === "message" && l.title === hex("E2E after restart"),
    60000, "our message at the reference client after the restart", { from });
  await waitForState("E2E after restart", "sent", 60000);

  from = mesh.mark();
  mesh.command({ cmd: "client_send", id: "after-restart", to: meshlark.lxmfAddress, title: "E2E back to you",
    content: "Received after the restart." });
  const outcome = await mesh.waitFor((l) => l.peer === "client" && ["delivered", "failed", "send_error"].includes(l.event) &&
    l.id === "after-restart", 90000, "the reference client's delivery after the restart", { from });
  assert.equal(outcome.event, "delivered", JSON.stringify(outcome));
  // The sender's proof can overtake our storing of the message.
  await eventually(async () => {
    await go("/messages");
    return (await texts(".msg-item .msg-title"))[0] === "E2E back to you";
  }, 15000, "the message in /messages");
});

step("meshlark started while rnsd is down: it serves at once and attaches when rnsd comes up", async () => {
  let from = mesh.mark();
  mesh.command({ cmd: "stop_rnsd" });
  await mesh.waitFor((l) => l.event === "rnsd_stopped", 30000, "rnsd stopped", { from });
  await meshlark.stop();
  await meshlark.launch({ attached: false });
  assert.ok(!meshlark.output.includes("Attached to the shared instance"), meshlark.output);
  await go("/messages");
  assert.equal(await page.textContent("#my-lxmf-addr"), meshlark.lxmfAddress);

  from = mesh.mark();
  mesh.command({ cmd: "start_rnsd" });
  await mesh.waitFor((l) => l.event === "rnsd_started", 60000, "rnsd started", { from });
  await meshlark.waitForOutput("Attached to the shared instance", 30000);

  // rnsd learns our LXMF destination from meshlark itself, with nobody pressing Announce.
  from = mesh.mark();
  mesh.command({ cmd: "path", destination: meshlark.lxmfAddress, timeout: 30 });
  const path = await mesh.waitFor((l) => l.event === "path_result", 60000, "a path to us from rnsd", { from });
  assert.equal(path.found, true, "rnsd found no path to our LXMF address");

  // The node comes back to rnsd on its own schedule (the reference re-attaches 8 s after a loss and
  // tells rnsd its destinations 10 s later); a user would reload until the page shows.
  await eventually(async () => {
    await go(`/page/${node.destination}/about.mu`);
    return (await page.locator(".page-body h2").allTextContents()).join() === "About";
  }, 120000, "the about page after rnsd came up", 1000);
});
