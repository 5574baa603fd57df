// The bookmark star on the page view and the remove buttons of the bookmarks
// view, against the real routes and file.
"use strict";

const { test, before, after, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const { Meshlark, NODE_HASH, launchBrowser, newPage, waitForToast } = require("./harness");

const H = NODE_HASH;
const SCENARIO = { nodes: [{ hash: H, name: "Test Node", default_page: ">Test page" }] };

let meshlark;
let browser;

before(async () => {
  meshlark = await Meshlark.start({ scenario: SCENARIO });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (meshlark) await meshlark.close();
});

beforeEach(() => meshlark.writeBookmarks([]));

async function star(page) {
  return page.$eval("#bm-star", (el) => ({ saved: el.classList.contains("saved"), glyph: el.textContent, title: el.title }));
}

test("the star adds the page with its title and removes it again", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url(`/page/${H}/docs/a.mu`));
  assert.deepEqual(await star(page), { saved: false, glyph: "\u2606", title: "Bookmark this page" });

  await page.click("#bm-star");
  await waitForToast(page, "Bookmarked \u2605");
  assert.deepEqual(await star(page), { saved: true, glyph: "\u2605", title: "Remove bookmark" });
  assert.deepEqual(meshlark.readBookmarks(), [{ addr: `${H}/docs/a.mu`, label: "0123456789.../docs/a.mu" }]);

  // A new load of the page shows the filled star.
  await page.reload();
  assert.deepEqual(await star(page), { saved: true, glyph: "\u2605", title: "Remove bookmark" });

  await page.click("#bm-star");
  await waitForToast(page, "Bookmark removed");
  assert.deepEqual(await star(page), { saved: false, glyph: "\u2606", title: "Bookmark this page" });
  assert.deepEqual(meshlark.readBookmarks(), []);
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("a bare hash typed into the address bar is its own bookmark", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url(`/go?addr=${H}`));
  await page.click("#bm-star");
  await waitForToast(page, "Bookmarked \u2605");
  assert.deepEqual(meshlark.readBookmarks(), [{ addr: H, label: "0123456789.../index.mu" }]);
  // The same page reached as hash/index.mu is a different address.
  await page.goto(meshlark.url(`/page/${H}`));
  assert.equal((await star(page)).saved, false);
  await page.context().close();
});

test("the bookmarks view removes items, the last one leaving the short empty text", async () => {
  const hostile = `${H}/q"<&'.mu`;
  meshlark.writeBookmarks([
    { addr: `${H}/a.mu`, label: "Page A" },
    { addr: hostile, label: "" },
  ]);
  const page = await newPage(browser);
  await page.goto(meshlark.url("/bookmarks"));
  const items = page.locator(".bm-item");
  assert.equal(await items.count(), 2);
  // The address with a quote, an apostrophe, < and & shows verbatim.
  assert.equal(await items.nth(1).locator("a").evaluate((a) => a.firstChild.textContent), hostile);
  assert.equal(await items.nth(1).locator(".bm-addr").textContent(), hostile);
  assert.equal(new URL(await items.nth(1).locator("a").evaluate((a) => a.href)).pathname,
    `/page/${H}/q%22%3C%26'.mu`.replace("'", "%27"));

  await items.nth(1).locator(".bm-del").click();
  await waitForToast(page, "Bookmark removed");
  assert.equal(await page.locator(".bm-item").count(), 1);
  assert.deepEqual(meshlark.readBookmarks(), [{ addr: `${H}/a.mu`, label: "Page A" }]);

  await page.locator(".bm-item .bm-del").click();
  await page.waitForSelector("#bm-list .bm-empty");
  assert.equal(await page.locator("#bm-list").innerHTML(), '<p class="bm-empty">No bookmarks yet.</p>');
  assert.deepEqual(meshlark.readBookmarks(), []);

  await page.reload();
  assert.equal(await page.locator("#bm-list .bm-empty").textContent(),
    "No bookmarks yet. Navigate to a \u00b5-page and click the \u2606 star to save it.");
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("with the server down the star and the remove button report an error and change nothing", async () => {
  const own = await Meshlark.start({ scenario: SCENARIO, bookmarks: [{ addr: `${H}/b.mu`, label: "B" }] });
  try {
    const page = await newPage(browser);
    await page.goto(own.url(`/page/${H}/a.mu`));
    const bookmarksView = await newPage(browser);
    await bookmarksView.goto(own.url("/bookmarks"));
    await own.stop();

    await page.click("#bm-star");
    await waitForToast(page, "Error updating bookmark");
    assert.deepEqual(await star(page), { saved: false, glyph: "\u2606", title: "Bookmark this page" });

    await bookmarksView.locator(".bm-item .bm-del").click();
    await waitForToast(bookmarksView, "Error removing bookmark");
    assert.equal(await bookmarksView.locator(".bm-item").count(), 1);
    await page.context().close();
    await bookmarksView.context().close();
  } finally {
    await own.close();
  }
});
