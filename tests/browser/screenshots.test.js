// One screenshot of each view at 1280 px and at 400 px width, into
// tests/browser/output/, for a person to look at.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { Meshlark, NODE_HASH, launchBrowser, newPage, screenshotPath } = require("./harness");

const H = NODE_HASH;
const PAGE = [
  ">Welcome to the test node",
  "This page is served by the scripted mesh stack for the screenshots.",
  "-",
  ">>Links",
  "`[Index`:/page/index.mu`  `[About`:/page/about.mu`",
  "",
  "`!`Bold`!!` and `_`underlined`__` text, `Fred`red text`f` and `Bblue`blue background`b`.",
].join("\n");

const VIEWS = [
  { name: "home", route: "/" },
  { name: "page", route: `/page/${H}/index.mu` },
  { name: "error", route: "/go?addr=xyz" },
  { name: "nodes", route: "/nodes", ready: ".nodes-table" },
  { name: "bookmarks", route: "/bookmarks" },
  { name: "about", route: "/about" },
  { name: "messages", route: "/messages" },
  { name: "compose", route: "/messages/compose" },
];

let meshlark;
let browser;

before(async () => {
  meshlark = await Meshlark.start({
    scenario: {
      nodes: [
        { hash: H, name: "Test Node", announce: true, default_page: PAGE },
        { hash: "fedcba9876543210fedcba9876543210", name: "", announce: true },
        { hash: "00112233445566778899aabbccddeeff", name: "Hilltop Relay", announce: true },
      ],
      peers: [{ hash: "aabbccddeeff00112233445566778899", name: "Alice" }],
    },
    bookmarks: [
      { addr: `${H}/index.mu`, label: "0123456789.../index.mu" },
      { addr: `${H}/about.mu`, label: "" },
    ],
  });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (meshlark) await meshlark.close();
});

for (const width of [1280, 400]) {
  test(`every view at ${width} px`, async () => {
    const page = await newPage(browser, { width, height: 900 });
    for (const view of VIEWS) {
      const response = await page.goto(meshlark.url(view.route));
      assert.equal(response.status(), 200, view.name);
      if (view.ready) await page.waitForSelector(view.ready);
      await page.screenshot({ path: screenshotPath(`${view.name}-${width}.png`), fullPage: true });
    }
    if (width === 400) {
      await page.goto(meshlark.url("/"));
      await page.click("#hamburger");
      await page.screenshot({ path: screenshotPath("menu-open-400.png") });
    }
    assert.deepEqual(page.scriptErrors, []);
    await page.context().close();
  });
}
