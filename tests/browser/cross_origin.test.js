// Other web sites against the local server, in real Chromium: a page from
// another origin tries every POST route by form, by fetch (simple requests
// that need no preflight, and JSON ones that do), and a DNS-rebinding page
// (another host name that resolves to 127.0.0.1, so its requests are
// "same-origin" to the browser) tries them with its own Host and Origin.
// None changes anything; every request that reached the server was refused.
// As a control, the same requests from Meshlark's own page do change things.
// Pages of another site that only point at Meshlark's routes (images,
// frames, scripts, style sheets, links) reach nothing but the home page: no
// link is opened to the node they name.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { Meshlark } = require("./harness");

const PEER = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
const SAVED = "00112233445566778899aabbccddeeff";
const NODE = "0123456789abcdef0123456789abcdef";
const SCENARIO = {
  nodes: [{ hash: NODE, name: "Node", default_page: ">Node page\nServed to Meshlark's own page only." }],
  peers: [{ hash: PEER, name: "Alice" }],
  outbound: { outcome: "hold" },
};

let meshlark;
let browser;

// What each route would change, with a body that does change it when the
// request comes from Meshlark's own page (the control below proves it).
const ATTACKS = [
  { route: "/bookmarks/add", body: { addr: "ffffffffffffffffffffffffffffffff", label: "evil" } },
  { route: "/bookmarks/remove", body: { addr: SAVED } },
  { route: "/messages/settings", body: { save_messages: false, display_name: "pwned", propagation_node: "" } },
  { route: "/messages/send", body: { to: PEER, title: "evil", content: "sent by another site" } },
  { route: "/messages/delete", body: null },  // the id is filled in once known
  { route: "/messages/announce", body: {} },
  { route: "/messages/delete_all", body: {} },
];

async function snapshot() {
  const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, "utf8") : null);
  const messages = await (await fetch(meshlark.url("/api/messages"))).json();
  return {
    bookmarks: read(meshlark.bookmarksFile),
    settings: read(path.join(meshlark.dir, "home", ".meshlark", "settings.json")),
    messages: messages.messages.map((m) => [m.id, m.direction, m.content]),
    outbound: await meshlark.control("GET", "/outbound"),
    router: await meshlark.control("GET", "/router"),
  };
}

// Chromium's own guards (Private Network Access) would stop some of these
// requests before they leave the browser; they are switched off so that the
// server's checks are what is tested. evil.test and rebind.test resolve to
// 127.0.0.1.
function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
      "--host-resolver-rules=MAP evil.test 127.0.0.1, MAP rebind.test 127.0.0.1",
      "--disable-features=BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights," +
        "PrivateNetworkAccessRespectPreflightResults,LocalNetworkAccessChecks",
    ],
  });
}

// Every response from the Meshlark port to a POST, as the browser saw it
// (opaque responses included, which the page's script cannot read).
function recordPosts(page, port) {
  const seen = [];
  page.on("response", (response) => {
    const request = response.request();
    const url = new URL(request.url());
    if (request.method() === "POST" && url.port === String(port)) {
      seen.push({ route: url.pathname, host: url.hostname, status: response.status() });
    }
  });
  return seen;
}

// A text/plain form whose one field makes the body read as JSON:
// name + "=" + value = {"addr": "...", "pad": "="}.
function formPage(target, body, enctype) {
  const json = JSON.stringify({ ...body, pad: "" });
  const name = json.slice(0, -2);  // everything up to the closing quote and brace of "pad"
  const escape = (text) => text.replace(/&/g, "&amp;").replace(/'/g, "&#39;").replace(/</g, "&lt;");
  return `<!doctype html><body>
    <form id="f" method="POST" action="${target}" enctype="${enctype}">
      <input name='${escape(name)}' value='"}'>
    </form>
    <script>document.getElementById("f").submit();</script></body>`;
}

before(async () => {
  meshlark = await Meshlark.start({ scenario: SCENARIO, bookmarks: [{ addr: SAVED, label: "Saved" }] });
  // A message in the store, for the delete routes to aim at.
  await meshlark.control("POST", "/inbound", { source_hash: PEER, title: "keep", content: "keep me" });
  const messages = (await (await fetch(meshlark.url("/api/messages"))).json()).messages;
  assert.equal(messages.length, 1);
  ATTACKS.find((a) => a.route === "/messages/delete").body = { id: messages[0].id };
  browser = await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (meshlark) await meshlark.close();
});

test("forms posted from another site change nothing", async () => {
  const before = await snapshot();
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = recordPosts(page, meshlark.port);
  for (const enctype of ["text/plain", "application/x-www-form-urlencoded", "multipart/form-data"]) {
    for (const { route, body } of ATTACKS) {
      const html = formPage(meshlark.url(route), body, enctype);
      await page.route("http://evil.test/form", (r) => r.fulfill({ contentType: "text/html", body: html }));
      const refused = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith(route));
      await page.goto("http://evil.test/form");
      await refused;
      await page.unroute("http://evil.test/form");
    }
  }
  assert.equal(seen.length, 3 * ATTACKS.length);
  for (const response of seen) assert.equal(response.status, 403, JSON.stringify(response));
  assert.deepEqual(await snapshot(), before);
  await context.close();
});

test("fetch from another site changes nothing", async () => {
  const before = await snapshot();
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = recordPosts(page, meshlark.port);
  await page.route("http://evil.test/fetch", (r) => r.fulfill({ contentType: "text/html", body: "<!doctype html><p>hi" }));
  await page.goto("http://evil.test/fetch");
  const outcomes = await page.evaluate(async ({ base, attacks }) => {
    const results = [];
    for (const { route, body } of attacks) {
      const text = JSON.stringify(body);
      // Simple requests: sent without asking the server first.
      for (const type of ["text/plain", "application/x-www-form-urlencoded"]) {
        try {
          await fetch(base + route, { method: "POST", mode: "no-cors", headers: { "Content-Type": type }, body: text });
          results.push({ route, type, sent: true });
        } catch (e) {
          results.push({ route, type, error: String(e) });
        }
      }
      // JSON with credentials: needs a preflight the server must not grant.
      try {
        const response = await fetch(base + route, {
          method: "POST", credentials: "include", headers: { "Content-Type": "application/json" }, body: text,
        });
        results.push({ route, type: "application/json", readable: response.status });
      } catch (e) {
        results.push({ route, type: "application/json", blocked: true });
      }
    }
    return results;
  }, { base: meshlark.url(""), attacks: ATTACKS });

  for (const outcome of outcomes) {
    if (outcome.type === "application/json") {
      assert.equal(outcome.blocked, true, JSON.stringify(outcome));
    } else {
      assert.equal(outcome.sent, true, JSON.stringify(outcome));
    }
  }
  // The simple requests all reached the server and were refused; no
  // preflighted JSON request was let through.
  assert.equal(seen.length, 2 * ATTACKS.length, JSON.stringify(seen));
  for (const response of seen) assert.equal(response.status, 403, JSON.stringify(response));
  assert.deepEqual(await snapshot(), before);
  await context.close();
});

test("a DNS-rebinding page on Meshlark's port changes nothing", async () => {
  const before = await snapshot();
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = recordPosts(page, meshlark.port);
  // The attacker's page, as served before the name was rebound to 127.0.0.1;
  // everything else under that name now reaches Meshlark.
  const origin = `http://rebind.test:${meshlark.port}`;
  await page.route(`${origin}/attack`, (r) => r.fulfill({ contentType: "text/html", body: "<!doctype html><p>hi" }));
  await page.goto(`${origin}/attack`);
  const statuses = await page.evaluate(async (attacks) => {
    const results = [];
    for (const { route, body } of attacks) {
      for (const type of ["application/json", "text/plain"]) {
        const response = await fetch(route, { method: "POST", headers: { "Content-Type": type }, body: JSON.stringify(body) });
        results.push({ route, type, status: response.status });
      }
    }
    const page = await fetch("/");
    results.push({ route: "GET /", status: page.status });
    return results;
  }, ATTACKS);
  for (const result of statuses) assert.equal(result.status, 403, JSON.stringify(result));
  assert.equal(seen.length, 2 * ATTACKS.length);
  assert.deepEqual(await snapshot(), before);
  await context.close();
});

// Every response from the Meshlark port to a GET, as the browser saw it.
function recordGets(page, port) {
  const seen = [];
  page.on("response", (response) => {
    const request = response.request();
    const url = new URL(request.url());
    if (request.method() === "GET" && url.port === String(port)) {
      seen.push({ route: url.pathname + url.search, status: response.status() });
    }
  });
  return seen;
}

test("another site's page reaches only the home page and opens no link", async () => {
  const meshBefore = await meshlark.control("GET", "/mesh");
  const context = await browser.newContext();
  const page = await context.newPage();
  const seen = recordGets(page, meshlark.port);
  const base = meshlark.url("");
  const targets = [`/page/${NODE}/index.mu`, `/page/${NODE}`, `/raw/${NODE}/index.mu`, `/go?addr=${NODE}`];
  const html = `<!doctype html><body>
    <img src="${base}${targets[0]}">
    <iframe src="${base}${targets[1]}"></iframe>
    <script src="${base}${targets[2]}"></script>
    <link rel="stylesheet" href="${base}${targets[3]}">
    <a id="home" href="${base}/">Meshlark</a> <a id="deep" href="${base}${targets[0]}">a node</a></body>`;
  await page.route("http://evil.test/embeds", (r) => r.fulfill({ contentType: "text/html", body: html }));
  await page.goto("http://evil.test/embeds", { waitUntil: "load" });
  await page.evaluate(async (urls) => {
    for (const url of urls) await fetch(url, { mode: "no-cors" }).catch(() => {});
  }, targets.map((t) => base + t));
  // (The browser may answer a repeated request from its cache: each target
  // is seen at least once.)
  for (const target of targets) assert.ok(seen.some((r) => r.route === target), `${target}: ${JSON.stringify(seen)}`);
  for (const response of seen) assert.equal(response.status, 403, JSON.stringify(response));

  // Followed links: the one to the home page lands there; the one deep into
  // a node is refused like the embeds.
  await Promise.all([page.waitForURL(`${base}/`), page.click("#home")]);
  assert.equal(seen.at(-1).status, 200, JSON.stringify(seen.at(-1)));
  assert.ok((await page.content()).includes("NODE DIRECTORY"));
  await page.goto("http://evil.test/embeds", { waitUntil: "load" });
  const deep = page.waitForResponse((r) => r.url() === base + targets[0] && r.request().isNavigationRequest());
  await page.click("#deep");
  assert.equal((await deep).status(), 403);
  assert.deepEqual(await meshlark.control("GET", "/mesh"), meshBefore);

  // Control: the same page from Meshlark's own page opens a link and shows.
  await page.goto(meshlark.url("/about"));
  await Promise.all([page.waitForURL(base + targets[0]), page.evaluate((url) => { location.href = url; }, targets[0])]);
  assert.ok((await page.content()).includes("Served to Meshlark"));
  const meshAfter = await meshlark.control("GET", "/mesh");
  assert.equal(meshAfter.links_opened, meshBefore.links_opened + 1);
  assert.deepEqual(meshAfter.requests, [...meshBefore.requests, "/page/index.mu"]);
  await context.close();
});

test("the same requests from Meshlark's own page do change things (control)", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(meshlark.url("/about"));
  const post = (route, body) =>
    page.evaluate(async ({ route, body }) => {
      const response = await fetch(route, {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
      });
      return response.status;
    }, { route, body });
  const body = (route) => ATTACKS.find((a) => a.route === route).body;

  assert.equal(await post("/bookmarks/add", body("/bookmarks/add")), 200);
  assert.equal(await post("/bookmarks/remove", body("/bookmarks/remove")), 200);
  assert.deepEqual(meshlark.readBookmarks(), [{ addr: "ffffffffffffffffffffffffffffffff", label: "evil" }]);

  const announcesBefore = (await meshlark.control("GET", "/router")).announces;
  assert.equal(await post("/messages/announce", {}), 200);
  assert.equal((await meshlark.control("GET", "/router")).announces, announcesBefore + 1);

  assert.equal(await post("/messages/send", body("/messages/send")), 200);
  assert.equal((await meshlark.control("GET", "/outbound")).length, 1);

  assert.equal(await post("/messages/delete", body("/messages/delete")), 200);
  const left = (await (await fetch(meshlark.url("/api/messages"))).json()).messages;
  assert.deepEqual(left.map((m) => m.content), ["sent by another site"]);
  assert.equal(await post("/messages/delete_all", {}), 200);
  assert.deepEqual((await (await fetch(meshlark.url("/api/messages"))).json()).messages, []);

  assert.equal(await post("/messages/settings", body("/messages/settings")), 200);
  const settings = JSON.parse(fs.readFileSync(path.join(meshlark.dir, "home", ".meshlark", "settings.json"), "utf8"));
  assert.equal(settings.display_name, "pwned");
  await context.close();
});
