// Standard Micron end to end: a reference Nomad Network node (the pinned
// nomadnet, on its own reference rnsd, see tests/interop/micron_node.py)
// serves the reference's own markup guide and a page of collapsible sections;
// the real `meshlark`, attached to that rnsd with a private HOME, is set to
// read standard Micron through its settings panel, restarted, and shows the
// pages in Chromium.
//
// The steps run in order in one browser tab and build on each other.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { waitForToast, screenshotPath } = require("./harness");
const { meshRun } = require("./real_mesh_harness");

const NODE_SCRIPT = path.resolve(__dirname, "..", "interop", "micron_node.py");
// A page fetch may take up to about 50 s by design; every wait for a page is bounded above that.
const PAGE_TIMEOUT = 70000;

const run = meshRun({
  name: "Micron Lark",
  meshOptions: { script: NODE_SCRIPT, lifetimeS: 900 },
  viewport: { width: 1280, height: 900 },
  ready: async (started) => {
    ({ mesh, meshlark, page } = started);
    ({ node } = mesh.ready);
  },
});
const step = run.step;
let mesh;
let meshlark;
let page;
let node;

async function go(route) {
  const response = await page.goto(meshlark.url(route), { timeout: PAGE_TIMEOUT });
  assert.equal(response.status(), 200, route);
  assert.equal(await page.locator(".error-box").count(), 0, await page.locator("#content").innerText());
  return response;
}

const computed = (locator, property) => locator.evaluate((el, p) => getComputedStyle(el)[p], property);

step("the settings panel chooses standard Micron, and the choice survives a restart", async () => {
  await go("/messages");
  assert.equal(await page.inputValue("#set-micron-dialect"), "meshlark");
  await page.click("#msg-settings-toggle");
  await page.selectOption("#set-micron-dialect", "standard");
  await waitForToast(page, "Setting saved \u2713");

  await meshlark.stop();
  await meshlark.launch();
  await go("/messages");
  assert.equal(await page.inputValue("#set-micron-dialect"), "standard");
  assert.deepEqual(page.scriptErrors, []);
});

step("the guide's markup topic renders as standard Micron", async () => {
  const route = `/page/${node.destination}/markup.mu`;
  await go(route);
  const body = page.locator(".page-body");
  await page.screenshot({ path: screenshotPath("micron-standard-guide-top.png") });
  await page.screenshot({ path: screenshotPath("micron-standard-guide.png"), fullPage: true });

  // The dialect and the switch sit outside the page body.
  const bar = page.locator(".dialect-bar");
  assert.equal(await bar.locator("xpath=ancestor::div[contains(@class, 'page-body')]").count(), 0);
  assert.ok((await bar.innerText()).includes("Rendered as standard Micron"), await bar.innerText());
  assert.equal(await bar.locator("a.dialect-switch").textContent(), "Meshlark");
  assert.equal(await bar.locator("a.dialect-switch").getAttribute("href"), `${route}?micron=meshlark`);
  assert.equal(await body.locator(".mu").count(), 1);

  // `Ff00 text is red; the page's own codes become inline styles only.
  const red = body.locator('[style*="color:#ff0000"]');
  assert.ok(await red.count() > 0);
  for (const el of await red.all()) {
    assert.equal(await computed(el, "color"), "rgb(255, 0, 0)");
    assert.notEqual((await el.textContent()).trim(), "");
  }
  assert.equal(await body.locator("script, style, iframe, object").count(), 0);

  // Formatting and alignment as written: "`c`!Hello!`!" is bold and centred.
  const hello = body.locator("span.mu-b", { hasText: "Hello!" }).first();
  assert.ok(Number(await computed(hello, "fontWeight")) >= 700);
  assert.equal(await hello.evaluate((el) => getComputedStyle(el.closest(".mu div")).textAlign), "center");
  assert.equal(await computed(body.locator("span.mu-i", { hasText: "micron" }).first(), "fontStyle"), "italic");

  // The table is a table, its column alignments applied.
  const table = body.locator("table");
  assert.equal(await table.count(), 1);
  assert.deepEqual(await table.locator("th").allTextContents(), ["Name", "Price", "Qty"]);
  assert.deepEqual((await table.locator("tbody tr").first().locator("td").allTextContents()).map((t) => t.trim()),
    ["Apple", "Free", "5"]);
  assert.equal(await computed(table.locator("tbody td").nth(1), "textAlign"), "center");
  assert.equal(await computed(table.locator("tbody td").nth(2), "textAlign"), "right");
  assert.equal(await computed(table.locator("span", { hasText: "Apple" }), "color"), "rgb(51, 170, 51)");

  // Fields are inputs named as the page names them, and take input.
  assert.equal(await body.locator("input[name=user_input]").inputValue(), "Pre-defined data");
  assert.equal(await body.locator("input[name=masked_demo]").getAttribute("type"), "password");
  assert.equal(await body.locator("textarea[name=notes]").getAttribute("rows"), "5");
  assert.equal(await body.locator("input[type=checkbox][name=sign_up]").count(), 1);
  assert.equal(await body.locator("input[type=checkbox][name=checkbox]").isChecked(), true);
  assert.equal(await body.locator("input[type=radio][name=color]").count(), 3);
  await body.locator("input[name=user_input]").fill("typed here");
  assert.equal(await body.locator("input[name=user_input]").inputValue(), "typed here");
  await body.locator("input[type=radio][name=color][value=Green]").check();
  assert.equal(await body.locator("input[type=radio][name=color][value=Red]").isChecked(), false);

  // Every link leads to a Meshlark route or to an anchor that is on the page.
  const targets = await body.locator("a[href]").evaluateAll((links) => links.map((a) => {
    const href = a.getAttribute("href");
    return { href, anchor: href.startsWith("#") ? !!document.getElementById(decodeURIComponent(href.slice(1))) : null };
  }));
  assert.ok(targets.length >= 15, JSON.stringify(targets));
  for (const { href, anchor } of targets) {
    if (href.startsWith("#")) {
      assert.equal(anchor, true, `${href} names no element of the page`);
    } else {
      assert.match(href, /^\/(page|file|media)\/[0-9a-f]{32}\/|^\/messages\/compose\?to=[0-9a-f]{32}$/, href);
    }
  }
  const image = body.locator("img.mu-image");
  assert.equal(await image.getAttribute("src"), `/media/${node.destination}/media/demo.webp`);
  assert.equal(await image.getAttribute("alt"), "The RNS logo");
  // The node's WebP, fetched through its /media handler, is decoded by the browser.
  await page.waitForFunction(() => {
    const img = document.querySelector("img.mu-image");
    return img && img.complete && img.naturalWidth > 0;
  }, null, { timeout: PAGE_TIMEOUT });
  assert.equal(await image.evaluate((img) => img.naturalWidth), 1);

  // The table of contents scrolls to its sections.
  await page.evaluate(() => window.scrollTo(0, 0));
  await body.locator("a[href='#mu-tables']").click();
  await page.waitForFunction(() => window.scrollY > 0);
  const top = await page.locator("#mu-tables").evaluate((el) => el.getBoundingClientRect().top);
  assert.ok(top >= 0 && top < 200, `the Tables heading is at ${top} px from the top`);
  assert.equal(new URL(page.url()).hash, "#mu-tables");
  await page.screenshot({ path: screenshotPath("micron-standard-guide-tables.png") });
  assert.deepEqual(page.scriptErrors, []);
});

step("collapsible sections start as written and fold on a click", async () => {
  await go(`/page/${node.destination}/folds.mu`);
  const body = page.locator(".page-body");
  const folds = body.locator("details.mu-fold");
  assert.equal(await folds.count(), 2);
  assert.equal(await folds.nth(0).evaluate((d) => d.open), true);
  assert.equal(await folds.nth(1).evaluate((d) => d.open), false);
  const shown = body.getByText("This text shows at first.");
  const hidden = body.getByText("This text starts hidden.");
  assert.equal(await shown.isVisible(), true);
  assert.equal(await hidden.isVisible(), false);
  assert.equal(await body.getByText("Hidden with its section.").isVisible(), false);
  assert.equal(await folds.nth(0).locator("summary .mu-glyph-open").isVisible(), true);
  assert.equal(await folds.nth(1).locator("summary .mu-glyph-closed").isVisible(), true);

  await folds.nth(1).locator("summary").click();
  assert.equal(await hidden.isVisible(), true);
  assert.equal(await body.getByText("Hidden with its section.").isVisible(), true);
  await folds.nth(0).locator("summary").click();
  assert.equal(await shown.isVisible(), false);
  await folds.nth(1).locator("summary").click();
  assert.equal(await hidden.isVisible(), false);

  const after = body.getByText("After the sections, in red.");
  assert.equal(await after.isVisible(), true);
  assert.equal(await computed(after, "color"), "rgb(255, 0, 0)");
  await page.screenshot({ path: screenshotPath("micron-standard-folds.png"), fullPage: true });
  assert.deepEqual(page.scriptErrors, []);
});

step("the switch shows one view in Meshlark's dialect, which offers standard back", async () => {
  await Promise.all([page.waitForNavigation({ timeout: PAGE_TIMEOUT }), page.click("a.dialect-switch")]);
  assert.equal(new URL(page.url()).search, "?micron=meshlark");
  assert.equal(await page.locator(".page-body .mu").count(), 0);
  const bar = page.locator(".dialect-bar");
  assert.ok((await bar.innerText()).includes("Rendered as Meshlark Micron"));
  assert.ok((await bar.innerText()).includes("This page looks like standard Micron."));
  assert.equal(await bar.locator("a.dialect-switch").textContent(), "standard");
  // The setting still holds for the next page.
  await go(`/page/${node.destination}/folds.mu`);
  assert.equal(await page.locator(".page-body .mu").count(), 1);
  assert.deepEqual(page.scriptErrors, []);
});

step("a form sends its fields by POST and a partial loads after the page", async () => {
  await go(`/page/${node.destination}/form.mu`);
  const partial = page.locator(".page-body .mu-partial");
  await partial.getByText("Partial says hello to [clock]").waitFor({ timeout: PAGE_TIMEOUT });
  await page.fill('.page-body input[name="name"]', "Zed");
  await page.fill('.page-body input[name="secret"]', "hunter2");
  await page.check('.page-body input[name="color"][value="blue"]');
  await page.screenshot({ path: screenshotPath("micron-standard-form.png") });
  await Promise.all([page.waitForNavigation({ timeout: PAGE_TIMEOUT }), page.click(".page-body a:text('Send')")]);
  const body = await page.locator(".page-body").innerText();
  assert.ok(body.includes("name=[Zed] secret=[hunter2] color=[red,blue] action=[send]"), body);
  // The values travelled in the body: the address and the history hold none of them.
  assert.ok(!page.url().includes("hunter2") && !page.url().includes("Zed"), page.url());
  assert.equal(await page.inputValue("#addr-input"), `${node.destination}/answer.mu`);
  const history = await page.evaluate(() => sessionStorage.getItem("meshlark_h"));
  assert.ok(!history.includes("hunter2"), history);
  await page.screenshot({ path: screenshotPath("micron-standard-form-answer.png") });
  assert.deepEqual(page.scriptErrors, []);
});
