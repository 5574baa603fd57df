// Every view under its Content-Security-Policy, in Chromium: each view is
// opened and every control on it used, each does its work, and the browser
// reports no violation of the policy (no securitypolicyviolation event, no
// console message about one). As controls: script and handlers added to a
// page from outside the template are refused and reported, and no page of
// Meshlark's can be framed, not even by Meshlark itself.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Meshlark, launchBrowser, waitForToast } = require("./harness");

const NODE = "0123456789abcdef0123456789abcdef";
const PEER = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
const SENDER = "b1b2b3b4b5b6b7b8b9babbbcbdbebfc0";
const HOSTILE_BOOKMARK = `${NODE}/page/q"'<x>&.mu`;
const INDEX = ">Coloured node\n`Fred`Red words`f` and `B21`a blue ground`b`.\n`[Another page`:/other.mu`\n";

let meshlark;
let browser;

before(async () => {
  meshlark = await Meshlark.start({
    scenario: {
      nodes: [{
        hash: NODE, name: "Policy Node", announce: true,
        pages: { "/page/index.mu": INDEX, "/page/other.mu": ">Another page\nReached by a link." },
        default_page: ">Any page",
      }],
      peers: [{ hash: PEER, name: "Alice" }],
      outbound: { outcome: "hold" },
    },
    bookmarks: [{ addr: HOSTILE_BOOKMARK, label: "Hostile" }, { addr: `${NODE}/page/other.mu`, label: "Other" }],
  });
  browser = await launchBrowser();
  // The scenario's announces arrive shortly after start-up.
  const deadline = Date.now() + 10000;
  while (!(await (await fetch(meshlark.url("/messages/compose"))).text()).includes("peer-pick\"") ||
         !(await (await fetch(meshlark.url("/nodes"))).text()).includes("Policy Node")) {
    if (Date.now() > deadline) throw new Error("the scripted announces never arrived");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
});

after(async () => {
  if (browser) await browser.close();
  if (meshlark) await meshlark.close();
});

// A page whose every policy violation, console report of one and script
// error is recorded, across navigations.
async function watchedPage({ width = 1280 } = {}) {
  const context = await browser.newContext({
    viewport: { width, height: 800 },
    permissions: ["clipboard-read", "clipboard-write"],
  });
  const report = { violations: [], console: [], errors: [], documents: [] };
  await context.exposeBinding("__reportViolation", (_source, violation) => report.violations.push(violation));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__reportViolation({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample,
                                 page: location.pathname });
    }, true);
  });
  const page = await context.newPage();
  page.on("console", (message) => {
    if (/content security policy|refused to/i.test(message.text())) report.console.push(message.text());
  });
  page.on("pageerror", (error) => report.errors.push(String(error)));
  page.on("dialog", (dialog) => dialog.accept());
  page.on("response", (response) => {
    if (response.request().resourceType() === "document") report.documents.push(response);
  });
  return { page, report };
}

function directives(policy) {
  const out = {};
  for (const part of policy.split(";")) {
    const [name, ...sources] = part.trim().split(/\s+/);
    if (name) out[name] = sources;
  }
  return out;
}

// The headers every view's document carries.
async function assertDocumentHeaders(response) {
  const headers = await response.allHeaders();
  const where = `${response.url()}: ${JSON.stringify(headers)}`;
  assert.equal(headers["x-frame-options"], "DENY", where);
  assert.equal(headers["x-content-type-options"], "nosniff", where);
  assert.equal(headers["referrer-policy"], "no-referrer", where);
  const policy = directives(headers["content-security-policy"] || "");
  assert.deepEqual(policy["frame-ancestors"], ["'none'"], where);
  assert.deepEqual(policy["default-src"], ["'self'"], where);
  for (const source of policy["script-src"] || []) {
    assert.ok(/^'sha256-[A-Za-z0-9+/]+=*'$/.test(source) || source === "'unsafe-hashes'", `${where}: ${source}`);
  }
}

function assertClean(report) {
  assert.deepEqual(report.violations, []);
  assert.deepEqual(report.console, []);
  assert.deepEqual(report.errors, []);
}

async function open(page, route) {
  const response = await page.goto(meshlark.url(route));
  assert.equal(response.status(), 200, route);
  return response;
}

test("the browsing views work under their policy with no violation", async () => {
  const { page, report } = await watchedPage();

  // Home: the address bar leads to the node's page.
  await open(page, "/");
  await page.fill("#addr-input", NODE);
  await Promise.all([page.waitForURL(/\/go\?addr=/), page.click("#go-btn")]);
  assert.ok((await page.textContent(".page-body")).includes("Coloured node"));
  // The rendered colours are style attributes, which the policy allows.
  assert.equal(await page.$eval(".page-body span[style*=color]", (el) => getComputedStyle(el).color), "rgb(255, 85, 85)");
  assert.equal(await page.$eval(".page-body span[style*=background]", (el) => getComputedStyle(el).backgroundColor),
               "rgb(0, 0, 255)");

  // The bookmark star, both ways.
  await page.click("#bm-star");
  await waitForToast(page, "Bookmarked \u2605");
  await page.click("#bm-star");
  await waitForToast(page, "Bookmark removed");

  // A link on the page, then Back and Forward.
  await Promise.all([page.waitForURL(meshlark.url(`/page/${NODE}/other.mu`)), page.click("text=Another page")]);
  await Promise.all([page.waitForURL(meshlark.url(`/page/${NODE}`)), page.click("#btn-back")]);
  assert.ok((await page.textContent(".page-body")).includes("Coloured node"));
  await Promise.all([page.waitForURL(meshlark.url(`/page/${NODE}/other.mu`)), page.click("#btn-forward")]);

  // Nodes: the table and its Visit button.
  await open(page, "/nodes");
  await Promise.all([page.waitForURL(meshlark.url(`/page/${NODE}`)), page.click(".visit-btn")]);

  // Bookmarks: the remove button, on the bookmark with every awkward character.
  await open(page, "/bookmarks");
  assert.equal(await page.locator(".bm-item").count(), 2);
  await page.locator(".bm-item", { hasText: "Hostile" }).locator(".bm-del").click();
  await waitForToast(page, "Bookmark removed");
  assert.equal(await page.locator(".bm-item").count(), 1);
  assert.deepEqual(meshlark.readBookmarks(), [{ addr: `${NODE}/page/other.mu`, label: "Other" }]);

  // About, and the error view.
  await open(page, "/about");
  await open(page, "/go?addr=not-a-hash");
  assert.ok((await page.textContent(".error-box")).includes("Could not load page"));

  for (const response of report.documents) await assertDocumentHeaders(response);
  assert.ok(report.documents.length >= 8, `${report.documents.length} documents`);
  assertClean(report);
  await page.context().close();
});

test("the narrow menu opens and closes under the policy", async () => {
  const { page, report } = await watchedPage({ width: 600 });
  await open(page, "/about");
  await page.click("#hamburger");
  assert.ok(await page.$eval("#nav-links", (el) => el.classList.contains("open")));
  await page.click("h1");
  assert.ok(!(await page.$eval("#nav-links", (el) => el.classList.contains("open"))));
  assertClean(report);
  await page.context().close();
});

test("the messaging views work under their policy with no violation", async () => {
  await meshlark.control("POST", "/inbound", { source_hash: SENDER, title: "Hi", content: "Ping" });
  const { page, report } = await watchedPage();

  await open(page, "/messages");
  await page.click("text=Copy");
  await waitForToast(page, "Address copied");
  await page.click("text=Announce");
  await waitForToast(page, "Announce sent \u2713");
  await page.click("#msg-settings-toggle");
  assert.equal(await page.isVisible("#msg-settings"), true);
  await page.click("#set-save-msgs");
  await waitForToast(page, "Setting saved \u2713");
  await page.fill("#set-display-name", "Policy Station");
  await page.click("#save-display-name");
  await waitForToast(page, "Setting saved \u2713");
  await page.fill("#set-prop-node", "");
  await page.click("#save-prop-node");
  await waitForToast(page, "Setting saved \u2713");
  await page.click("#msg-settings-toggle");
  assert.equal(await page.isVisible("#msg-settings"), false);
  await page.click(".msg-item .bm-del");
  await waitForToast(page, "Message deleted");
  assert.equal(await page.locator(".msg-item").count(), 0);
  await Promise.all([page.waitForNavigation(), page.click("text=Refresh")]);

  // Compose: the peer picker and a send, which then shows the messages view.
  await open(page, "/messages/compose");
  await page.locator(".peer-pick").first().click();
  assert.equal(await page.inputValue("#compose-to"), PEER);
  await page.fill("#compose-body", "Hello under the policy");
  await page.click("#compose-send");
  await page.waitForURL(meshlark.url("/messages"), { timeout: 5000 });
  assert.equal(await page.locator(".msg-item").count(), 1);

  // Delete All (its confirmation accepted).
  await page.click("#msg-settings-toggle");
  await Promise.all([page.waitForNavigation(), page.click("#msg-delete-all")]);
  assert.equal(await page.locator(".msg-item").count(), 0);

  for (const response of report.documents) await assertDocumentHeaders(response);
  assertClean(report);
  await page.context().close();
});

test("script and handlers that the template did not write are refused and reported (control)", async () => {
  const { page, report } = await watchedPage();
  await open(page, "/about");
  const ran = await page.evaluate(async () => {
    const script = document.createElement("script");
    script.textContent = "window.__injected = 1;";
    document.body.appendChild(script);
    const button = document.createElement("button");
    button.setAttribute("onclick", "window.__handler = 1;");
    document.body.appendChild(button);
    button.click();
    await new Promise((resolve) => setTimeout(resolve, 200));
    return { script: window.__injected, handler: window.__handler };
  });
  assert.deepEqual(ran, { script: undefined, handler: undefined });
  assert.equal(report.violations.length, 2, JSON.stringify(report.violations));
  assert.ok(report.violations.every((v) => v.directive.startsWith("script-src")), JSON.stringify(report.violations));
  await page.context().close();
});

test("no page of Meshlark's can be framed, not even by Meshlark's own pages (control)", async () => {
  const { page, report } = await watchedPage();
  await open(page, "/about");
  const framed = await page.evaluate((route) => new Promise((resolve) => {
    const frame = document.createElement("iframe");
    frame.onload = () => {
      let document_ = null;
      try {
        document_ = frame.contentDocument;
      } catch (e) {
        document_ = null;
      }
      resolve(Boolean(document_ && document_.querySelector(".msg-page")));
    };
    frame.src = route;
    document.body.appendChild(frame);
  }), "/messages");
  assert.equal(framed, false);
  assert.ok(report.console.some((text) => /frame/i.test(text)), JSON.stringify(report.console));
  await page.context().close();
});
