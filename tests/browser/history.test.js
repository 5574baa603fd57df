// The tab's session history: recording, reload, Back and Forward, a new page
// after Back, and the views without an address.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Meshlark, NODE_HASH, launchBrowser, newPage, sessionHistory, navButtons } = require("./harness");

const H = NODE_HASH;
const A = `${H}/a.mu`;
const B = `${H}/b.mu`;
const C = `${H}/c.mu`;
const D = `${H}/d.mu`;

let meshlark;
let browser;

before(async () => {
  meshlark = await Meshlark.start({
    scenario: { nodes: [{ hash: H, name: "Test Node", default_page: ">Test page\nSome text." }] },
  });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (meshlark) await meshlark.close();
});

// Types an address into the address bar and submits it.
async function enterAddress(page, address) {
  await page.fill("#addr-input", address);
  await Promise.all([page.waitForNavigation(), page.press("#addr-input", "Enter")]);
}

async function clickAndWait(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

test("first page of a tab starts the history; a reload adds nothing", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url(`/page/${A}`));
  assert.deepEqual(await sessionHistory(page), { list: [A], ptr: "0" });
  assert.deepEqual(await navButtons(page), { back: true, forward: true });

  await page.reload();
  assert.deepEqual(await sessionHistory(page), { list: [A], ptr: "0" });
  assert.deepEqual(await navButtons(page), { back: true, forward: true });
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("Back and Forward move over the list without changing it; a new page after Back cuts the rest", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url(`/page/${A}`));
  await enterAddress(page, B);
  await enterAddress(page, C);
  assert.deepEqual(await sessionHistory(page), { list: [A, B, C], ptr: "2" });
  assert.deepEqual(await navButtons(page), { back: false, forward: true });

  await clickAndWait(page, "#btn-back");
  assert.equal(new URL(page.url()).pathname, `/page/${B}`);
  assert.equal(await page.inputValue("#addr-input"), B);
  assert.deepEqual(await sessionHistory(page), { list: [A, B, C], ptr: "1" });
  assert.deepEqual(await navButtons(page), { back: false, forward: false });

  await clickAndWait(page, "#btn-forward");
  assert.equal(new URL(page.url()).pathname, `/page/${C}`);
  assert.deepEqual(await sessionHistory(page), { list: [A, B, C], ptr: "2" });
  assert.deepEqual(await navButtons(page), { back: false, forward: true });

  await clickAndWait(page, "#btn-back");
  await enterAddress(page, D);
  assert.deepEqual(await sessionHistory(page), { list: [A, B, D], ptr: "2" });

  // Entering the current last entry again adds nothing.
  await enterAddress(page, D);
  assert.deepEqual(await sessionHistory(page), { list: [A, B, D], ptr: "2" });

  // A link on a page (here the directory-less page URL itself) records the same way.
  await page.goto(meshlark.url(`/page/${A}`));
  assert.deepEqual(await sessionHistory(page), { list: [A, B, D, A], ptr: "3" });
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("Back to a bare hash typed into the address bar keeps the entries after it", async () => {
  // Back loads /page/<hash>, whose address reads <hash>/index.mu: the same page as the typed hash.
  const page = await newPage(browser);
  await page.goto(meshlark.url("/"));
  await enterAddress(page, H);
  await enterAddress(page, B);
  assert.deepEqual(await sessionHistory(page), { list: [H, B], ptr: "1" });

  await clickAndWait(page, "#btn-back");
  assert.equal(new URL(page.url()).pathname, `/page/${H}`);
  assert.deepEqual(await sessionHistory(page), { list: [H, B], ptr: "0" });
  assert.deepEqual(await navButtons(page), { back: true, forward: false });

  await clickAndWait(page, "#btn-forward");
  assert.equal(new URL(page.url()).pathname, `/page/${B}`);
  assert.deepEqual(await sessionHistory(page), { list: [H, B], ptr: "1" });

  // A hash with a page path other than index.mu is another page.
  await clickAndWait(page, "#btn-back");
  await enterAddress(page, A);
  assert.deepEqual(await sessionHistory(page), { list: [H, A], ptr: "1" });
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("views without an address leave the history alone and keep both buttons enabled", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url(`/page/${A}`));
  await enterAddress(page, B);
  await enterAddress(page, C);

  for (const route of ["/", "/nodes", "/bookmarks", "/about", "/messages", "/messages/compose"]) {
    await page.goto(meshlark.url(route));
    assert.deepEqual(await sessionHistory(page), { list: [A, B, C], ptr: "2" }, route);
    assert.deepEqual(await navButtons(page), { back: false, forward: false }, route);
  }

  // Forward beyond the end does nothing.
  await page.click("#btn-forward");
  await page.waitForTimeout(300);
  assert.equal(new URL(page.url()).pathname, "/messages/compose");
  assert.deepEqual(await sessionHistory(page), { list: [A, B, C], ptr: "2" });

  // Back from a view without an address loads the entry below the pointer.
  await page.goto(meshlark.url("/about"));
  await clickAndWait(page, "#btn-back");
  assert.equal(new URL(page.url()).pathname, `/page/${B}`);
  assert.deepEqual(await sessionHistory(page), { list: [A, B, C], ptr: "1" });

  await clickAndWait(page, "#btn-back");
  assert.deepEqual(await sessionHistory(page), { list: [A, B, C], ptr: "0" });
  // Back beyond the start does nothing, on a page and on a view.
  await page.click("#btn-back", { force: true });
  await page.goto(meshlark.url("/about"));
  await page.click("#btn-back");
  await page.waitForTimeout(300);
  assert.equal(new URL(page.url()).pathname, "/about");
  assert.deepEqual(await sessionHistory(page), { list: [A, B, C], ptr: "0" });
  assert.deepEqual(page.scriptErrors, []);
  await page.context().close();
});

test("each tab has its own history", async () => {
  const first = await newPage(browser);
  const second = await newPage(browser);
  await first.goto(meshlark.url(`/page/${A}`));
  await second.goto(meshlark.url(`/page/${B}`));
  assert.deepEqual(await sessionHistory(first), { list: [A], ptr: "0" });
  assert.deepEqual(await sessionHistory(second), { list: [B], ptr: "0" });
  await first.context().close();
  await second.context().close();
});

test("unparsable history text counts as empty", async () => {
  const page = await newPage(browser);
  await page.goto(meshlark.url("/about"));
  await page.evaluate(() => {
    sessionStorage.setItem("meshlark_h", "{not json");
    sessionStorage.setItem("meshlark_p", "7");
  });
  await page.goto(meshlark.url(`/page/${A}`));
  assert.deepEqual(await sessionHistory(page), { list: [A], ptr: "0" });
  await page.context().close();
});
