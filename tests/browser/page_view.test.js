// The page view and the nodes view over the scripted mesh: a page full of
// hostile text runs no script and links only to /page/…, and the nodes that
// the stack announced are listed newest first.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Meshlark, launchBrowser, newPage } = require("./harness");

const NODE = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
const SECOND = "0f0e0d0c0b0a09080706050403020100";
const SILENT = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

const HOSTILE_PAGE = [
  ">Welcome <script>window.__pwned = 1</script>",
  `A "quoted" 'line' with <img src=x onerror="window.__pwned = 2"> and </p></div><script>window.__pwned = 3</script>`,
  "`[Run me`=javascript:window.__pwned=4`",
  '`[Sneaky`="><script>window.__pwned=5</script>/x.mu`',
  "`Ff00'><script>window.__pwned=6</script>`fcoloured",
  "`B\"><script>window.__pwned=7</script>`bbackground",
  "`[Other page`=/other.mu`",
].join("\n");

let meshlark;
let browser;

before(async () => {
  meshlark = await Meshlark.start({
    scenario: {
      nodes: [
        {
          hash: NODE,
          name: "Hostile <b>node</b>",
          announce: true,
          pages: { "/page/index.mu": HOSTILE_PAGE, "/page/other.mu": ">Second page" },
        },
        { hash: SILENT, name: "Silent node", link: "silent" },
      ],
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (meshlark) await meshlark.close();
});

// A page that also records every dialog (an alert would be a script that ran).
async function openPage() {
  const page = await newPage(browser);
  page.dialogs = [];
  page.on("dialog", async (dialog) => {
    page.dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  return page;
}

const pwned = (page) => page.evaluate(() => window.__pwned);

async function clickAndWait(page, locator) {
  await Promise.all([page.waitForNavigation(), locator.click()]);
}

test("a hostile page is shown as text: no script runs and every link leads to /page/", async () => {
  const page = await openPage();
  await page.goto(meshlark.url(`/go?addr=${NODE}`));
  await page.waitForSelector(".page-body");

  assert.equal(await pwned(page), undefined);
  assert.equal(await page.locator(".page-body script").count(), 0);
  assert.equal(await page.locator(".page-body img").count(), 0);
  assert.equal(await page.locator("[onerror]").count(), 0);

  const text = await page.locator(".page-body").textContent();
  assert.ok(text.includes("Welcome <script>window.__pwned = 1</script>"), text);
  assert.ok(text.includes(`A "quoted" 'line' with <img src=x onerror="window.__pwned = 2">`), text);
  // A colour value that is none is shown as text; a background value never
  // reaches the style attribute as written.
  assert.ok(text.includes("f00'><script>window.__pwned=6</script>fcoloured"), text);
  assert.ok(text.includes("background"), text);
  const styles = await page.locator(".page-body [style]").evaluateAll((spans) =>
    spans.map((span) => span.getAttribute("style")));
  assert.ok(styles.length >= 1);
  for (const style of styles) assert.ok(!style.includes("<") && !style.includes('"'), style);

  const links = await page.locator(".page-body a").evaluateAll((anchors) =>
    anchors.map((a) => ({ attribute: a.getAttribute("href"), resolved: a.href, label: a.textContent })),
  );
  assert.deepEqual(links.map((link) => link.label), ["Run me", "Sneaky", "Other page"]);
  for (const link of links) {
    assert.ok(link.attribute.startsWith("/page/"), JSON.stringify(link));
    assert.ok(link.resolved.startsWith(meshlark.url("/page/")), JSON.stringify(link));
  }

  // The "javascript:" link asks the page route for an address that is no
  // hash: the error view, and still nothing has run.
  await clickAndWait(page, page.locator(".page-body a", { hasText: "Run me" }));
  assert.ok(new URL(page.url()).pathname.startsWith("/page/"), page.url());
  assert.match(await page.locator(".error-box").textContent(), /Invalid destination hash/);
  assert.equal(await pwned(page), undefined);

  // An ordinary link reaches the node's other page through /page/<hash>/….
  await page.goBack();
  await clickAndWait(page, page.locator(".page-body a", { hasText: "Other page" }));
  assert.equal(new URL(page.url()).pathname, `/page/${NODE}/other.mu`);
  assert.equal(await page.locator(".page-body h2").textContent(), "Second page");
  assert.equal(await page.inputValue("#addr-input"), `${NODE}/other.mu`);

  assert.equal(await pwned(page), undefined);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

async function nodeRows(page) {
  return page.locator(".nodes-table tbody tr").evaluateAll((rows) =>
    rows.map((row) => ({
      name: row.querySelector(".node-name").textContent,
      visit: row.querySelector(".visit-btn").getAttribute("href"),
    })),
  );
}

test("the nodes view lists the nodes the stack announced, newest first", async () => {
  const page = await openPage();
  // The scenario's announce is heard shortly after start-up.
  let rows = [];
  for (let attempt = 0; attempt < 50 && rows.length === 0; attempt++) {
    await page.goto(meshlark.url("/nodes"));
    rows = await nodeRows(page);
    if (rows.length === 0) await page.waitForTimeout(100);
  }
  assert.deepEqual(rows, [{ name: "Hostile <b>node</b>", visit: `/page/${NODE}` }]);
  assert.match(await page.locator(".nodes-footer").textContent(), /^1 node discovered this session/);

  const announced = await meshlark.control("POST", "/announce", {
    aspect: "nomadnetwork.node",
    hash: SECOND,
    app_data: "Second node",
  });
  assert.equal(announced.ok, true);
  await page.goto(meshlark.url("/nodes"));
  assert.deepEqual(await nodeRows(page), [
    { name: "Second node", visit: `/page/${SECOND}` },
    { name: "Hostile <b>node</b>", visit: `/page/${NODE}` },
  ]);
  assert.match(await page.locator(".nodes-footer").textContent(), /^2 nodes discovered this session/);

  // "Visit" opens the node's index page through the page view.
  await clickAndWait(page, page.locator(".visit-btn").nth(1));
  assert.equal(new URL(page.url()).pathname, `/page/${NODE}`);
  assert.equal(await page.inputValue("#addr-input"), `${NODE}/index.mu`);
  assert.equal(await page.locator(".page-body h2").first().textContent(), "Welcome <script>window.__pwned = 1</script>");

  assert.equal(await pwned(page), undefined);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("a slow fetch shows its stage, and Escape stops it without leaving the page shown", async () => {
  const page = await openPage();
  await page.goto(meshlark.url(`/page/${NODE}/other.mu`));
  const shownUrl = page.url();
  assert.equal(await page.locator("#fetch-progress").isVisible(), false);
  await page.fill("#addr-input", SILENT);
  // While the navigation is pending, Playwright's page calls wait for it to
  // end; the page's own requests show what it does meanwhile.
  const reports = [];
  page.on("response", async (response) => {
    if (/\/fetches\/[0-9a-f]+$/.test(response.url()) && response.status() === 200) reports.push(await response.json());
  });
  const polled = page.waitForResponse((r) => /\/fetches\/[0-9a-f]+$/.test(r.url()) && r.status() === 200);
  await page.evaluate(() => document.getElementById("addr-form").requestSubmit());
  await polled;
  const cancelled = page.waitForRequest((r) => r.method() === "POST" && /\/fetches\/[0-9a-f]+\/cancel$/.test(r.url()));
  await page.keyboard.press("Escape");
  await cancelled;
  await page.locator("#fetch-progress").waitFor({ state: "hidden", timeout: 5000 });
  assert.ok(reports.some((report) => report.stage === "link"), JSON.stringify(reports));
  // Called off at once: still the page shown before, still usable.
  assert.equal(page.url(), shownUrl);
  assert.ok((await page.locator(".page-body").textContent()).includes("Second page"));
  assert.deepEqual(page.scriptErrors || [], []);
});

test("the nodes filter keeps the rows whose name or full hash holds the text, across a reload", async () => {
  const page = await openPage();
  await page.goto(meshlark.url("/nodes"));
  const visible = () =>
    page.locator(".nodes-table tbody tr:not([hidden]) .visit-btn").evaluateAll((links) =>
      links.map((link) => link.getAttribute("href")),
    );
  assert.deepEqual(await visible(), [`/page/${SECOND}`, `/page/${NODE}`]);

  await page.fill("#nodes-filter", "SECOND");  // a name, in any case
  assert.deepEqual(await visible(), [`/page/${SECOND}`]);
  await page.fill("#nodes-filter", NODE.slice(24));  // the end of a hash, beyond the 20 characters shown
  assert.deepEqual(await visible(), [`/page/${NODE}`]);
  await page.fill("#nodes-filter", "unnamed");  // the placeholder of a node without a name is no name
  assert.deepEqual(await visible(), []);

  // The page reloads itself every 90 s: the filter stays in the tab.
  await page.fill("#nodes-filter", "hostile");
  await page.reload();
  assert.equal(await page.inputValue("#nodes-filter"), "hostile");
  assert.deepEqual(await visible(), [`/page/${NODE}`]);
  await page.fill("#nodes-filter", "");
  assert.deepEqual(await visible(), [`/page/${SECOND}`, `/page/${NODE}`]);

  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});
