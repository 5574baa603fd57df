// The page shell in the browser: the menu on a narrow screen, the toast, and
// an address full of quote and markup characters.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Meshlark, NODE_HASH, launchBrowser, newPage } = require("./harness");

const H = NODE_HASH;

let meshlark;
let browser;

before(async () => {
  meshlark = await Meshlark.start({ scenario: { nodes: [{ hash: H, name: "Test Node", default_page: ">Hello" }] } });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (meshlark) await meshlark.close();
});

test("on a narrow screen the menu button opens and closes the drop-down", async () => {
  const page = await newPage(browser, { width: 400, height: 800 });
  await page.goto(meshlark.url("/about"));
  assert.equal(await page.isVisible("#hamburger"), true);
  assert.equal(await page.isVisible("#nav-links"), false);

  await page.click("#hamburger");
  assert.equal(await page.isVisible("#nav-links"), true);
  // The drop-down hangs below the top bar.
  const bar = await page.locator("#topbar").boundingBox();
  const menu = await page.locator("#nav-links").boundingBox();
  assert.ok(menu.y >= bar.y + bar.height - 1, `menu at ${menu.y}, bar ends at ${bar.y + bar.height}`);
  await page.click("#hamburger");
  assert.equal(await page.isVisible("#nav-links"), false);

  // A click inside the drop-down keeps it open; one elsewhere closes it.
  await page.click("#hamburger");
  await page.locator("#nav-links").click({ position: { x: 5, y: 3 } });
  assert.equal(await page.isVisible("#nav-links"), true);
  await page.click("#content h1");
  assert.equal(await page.isVisible("#nav-links"), false);

  // The drop-down's links work.
  await page.click("#hamburger");
  await Promise.all([page.waitForNavigation(), page.click("#nav-links >> text=Nodes")]);
  assert.equal(new URL(page.url()).pathname, "/nodes");
  assert.equal(await page.isVisible("#nav-links"), false);
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("on a wide screen the navigation shows and the menu button is hidden", async () => {
  const page = await newPage(browser, { width: 1280, height: 800 });
  await page.goto(meshlark.url("/"));
  assert.equal(await page.isVisible("#hamburger"), false);
  assert.equal(await page.isVisible("#nav-links"), true);
  const donate = page.locator("a.nav-link.donate");
  assert.equal(await donate.getAttribute("target"), "_blank");
  assert.equal(await donate.getAttribute("rel"), "noopener noreferrer");
  await page.context().close();
});

test("home: hashless directory cards are dimmed and inert, the closing card's links work", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url("/"));
  const cards = await page.locator(".node-list > .node-card").evaluateAll((elements) =>
    elements.map((el) => ({
      tag: el.tagName,
      opacity: getComputedStyle(el).opacity,
      pointer: getComputedStyle(el).pointerEvents,
      unknownChip: el.querySelector(".node-tag.unknown")?.textContent ?? null,
    })));
  const closing = cards.pop();
  assert.ok(cards.length >= 1);
  for (const card of cards) {
    assert.deepEqual(card, { tag: "DIV", opacity: "0.55", pointer: "none", unknownChip: "hash unknown" });
  }
  assert.deepEqual(closing, { tag: "DIV", opacity: "1", pointer: "auto", unknownChip: null });

  const external = page.locator(".node-list > .node-card:last-child a[href^='https://']");
  assert.equal(await external.count(), 2);
  for (const rel of await external.evaluateAll((links) => links.map((a) => `${a.target} ${a.rel}`))) {
    assert.equal(rel, "_blank noopener noreferrer");
  }
  await Promise.all([page.waitForNavigation(), page.click(".node-list > .node-card:last-child a[href='/nodes']")]);
  assert.equal(new URL(page.url()).pathname, "/nodes");
  await page.context().close();
});

test("the toast shows a text and hides it again", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url("/"));
  assert.equal(await page.locator("#toast").evaluate((el) => el.classList.contains("show")), false);
  await page.evaluate(() => toast("Hello <b>there</b>"));
  const shown = await page.locator("#toast").evaluate((el) => ({
    show: el.classList.contains("show"),
    text: el.textContent,
    children: el.children.length,
  }));
  assert.deepEqual(shown, { show: true, text: "Hello <b>there</b>", children: 0 });
  await page.waitForFunction(() => !document.getElementById("toast").classList.contains("show"), null, {
    timeout: 10000,
  });
  await page.context().close();
});

test("an address holding \" < & ' reaches the input, the title and CURRENT_ADDR unchanged", async () => {
  const addr = `${H}/q"<&'</script>.mu`;
  const page = await newPage(browser);
  await page.goto(meshlark.url("/"));
  await page.fill("#addr-input", addr);
  await Promise.all([page.waitForNavigation(), page.press("#addr-input", "Enter")]);

  assert.equal(await page.inputValue("#addr-input"), addr);
  assert.equal(await page.title(), `Meshlark \u00b7 0123456789.../q"<&'</script>.mu`);
  assert.equal(await page.evaluate(() => CURRENT_ADDR), addr);
  assert.equal(await page.evaluate(() => CURRENT_LABEL), `0123456789.../q"<&'</script>.mu`);
  assert.equal(await page.locator(".meta span").nth(1).textContent(), `\u{1F4C4} /q"<&'</script>.mu`);
  // Nothing broke out: one script element, the page's own scripts ran.
  assert.equal(await page.locator("script").count(), 1);
  assert.deepEqual(await page.evaluate(() => JSON.parse(sessionStorage.getItem("meshlark_h"))), [addr]);
  assert.deepEqual(page.scriptErrors, []);

  // Back and Forward carry it unchanged through the URL.
  await page.fill("#addr-input", `${H}/plain.mu`);
  await Promise.all([page.waitForNavigation(), page.press("#addr-input", "Enter")]);
  await Promise.all([page.waitForNavigation(), page.click("#btn-back")]);
  assert.equal(await page.evaluate(() => CURRENT_ADDR), addr);
  assert.deepEqual(await page.evaluate(() => sessionStorage.getItem("meshlark_p")), "0");
  await page.context().close();
});

test("the nodes view lists announced nodes and links each to its index page", async () => {
  const own = await Meshlark.start({
    scenario: {
      nodes: [
        { hash: H, name: "Alpha <b>", announce: true, default_page: ">Alpha" },
        { hash: "fedcba9876543210fedcba9876543210", name: "", announce: true },
      ],
    },
  });
  try {
    const page = await newPage(browser);
    await page.goto(own.url("/nodes"));
    await page.waitForSelector(".nodes-table");
    assert.equal(await page.locator(".nodes-table tbody tr").count(), 2);
    assert.equal(await page.locator(".nodes-footer span").first().textContent(), "2 nodes discovered this session");
    assert.ok((await page.locator(".node-name").allTextContents()).includes("Alpha <b>"));
    assert.equal(await page.locator(".node-name.unknown").textContent(), "unnamed node");
    await Promise.all([page.waitForNavigation(), page.click(`a.visit-btn[href="/page/${H}"]`)]);
    assert.equal(await page.evaluate(() => CURRENT_ADDR), `${H}/index.mu`);
    await page.context().close();
  } finally {
    await own.close();
  }
});
