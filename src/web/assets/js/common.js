// The common client script of every page. CURRENT_ADDR (the address of the
// mesh page shown, or "") and CURRENT_LABEL (the title, else the address) are
// defined by the shell just before this script.
"use strict";

// Session history of this tab: the visited addresses, oldest first, and the
// index of the current one.
const S_HIST = "meshlark_h";
const S_PTR = "meshlark_p";

function getHist() {
  try {
    const list = JSON.parse(sessionStorage.getItem(S_HIST));
    return Array.isArray(list) ? list : [];
  } catch (e) {
    return [];
  }
}

function setHist(list) {
  sessionStorage.setItem(S_HIST, JSON.stringify(list));
}

function getPtr() {
  const text = sessionStorage.getItem(S_PTR);
  if (text === null) return -1;
  const ptr = parseInt(text, 10);
  return Number.isNaN(ptr) ? -1 : ptr;
}

function setPtr(ptr) {
  sessionStorage.setItem(S_PTR, String(ptr));
}

function updateNavBtns(list, ptr) {
  document.getElementById("btn-back").disabled = ptr <= 0;
  document.getElementById("btn-forward").disabled = ptr >= list.length - 1;
}

// The URL of the page view for an address. Each path segment is
// percent-encoded so that "?", "#" or "%" in an address reach the server as
// part of the address; the server decodes them back.
function pageUrl(addr) {
  return "/page/" + String(addr).split("/").map(encodeURIComponent).join("/");
}

// Whether a page showing the address `current` is the history entry `entry`.
// Back and Forward load an entry through the page route, which reports the
// page path in full: a bare hash typed into the address bar comes back as the
// hash followed by "/index.mu", and is still the same entry.
function isEntry(entry, current) {
  if (typeof entry !== "string") return false;
  return entry === current || (!entry.includes("/") && entry + "/index.mu" === current);
}

// Runs once per page load: a page with an address joins the history, unless
// the load came from Back, Forward or a reload (its address is already the
// entry at the pointer).
function recordPage() {
  if (!CURRENT_ADDR) return;
  let list = getHist();
  let ptr = getPtr();
  if (!isEntry(list[ptr], CURRENT_ADDR)) {
    if (ptr < list.length - 1) list = list.slice(0, ptr + 1);
    if (list.length === 0 || list[list.length - 1] !== CURRENT_ADDR) list.push(CURRENT_ADDR);
    ptr = list.length - 1;
  }
  setHist(list);
  setPtr(ptr);
  updateNavBtns(list, ptr);
}

function histNav(step) {
  const list = getHist();
  const ptr = getPtr() + step;
  if (ptr < 0 || ptr > list.length - 1) return;
  setPtr(ptr);
  location.href = pageUrl(list[ptr]);
}

function toast(text) {
  const el = document.getElementById("toast");
  el.textContent = text;
  el.classList.add("show");
  setTimeout(() => el.classList.remove("show"), 2200);
}

// POSTs `body` as JSON and returns the parsed reply; throws on a network
// failure or a reply that is not JSON.
async function postJson(url, body) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return response.json();
}

async function toggleBookmark() {
  if (!CURRENT_ADDR) return;
  const star = document.getElementById("bm-star");
  const saved = star.classList.contains("saved");
  let reply;
  try {
    reply = await postJson(saved ? "/bookmarks/remove" : "/bookmarks/add", { addr: CURRENT_ADDR, label: CURRENT_LABEL });
  } catch (e) {
    toast("Error updating bookmark");
    return;
  }
  if (!reply || reply.ok !== true) return;
  if (saved) {
    star.classList.remove("saved");
    star.textContent = "\u2606";
    star.title = "Bookmark this page";
    toast("Bookmark removed");
  } else {
    star.classList.add("saved");
    star.textContent = "\u2605";
    star.title = "Remove bookmark";
    toast("Bookmarked \u2605");
  }
}

// "Identify to this node": saved per node; the page is loaded again so that
// its request goes out identified (or anonymous).
async function toggleIdentify(box) {
  let reply;
  try {
    reply = await postJson("/identify", { hash: box.dataset.node, identify: box.checked });
  } catch (e) {
    reply = null;
  }
  if (!reply || reply.ok !== true) {
    box.checked = !box.checked;
    toast((reply && reply.error) || "Error saving the choice");
    return;
  }
  toast(box.checked ? "Identifying to this node" : "No longer identifying to this node");
  // A GET of the page's own address, also after a form's POST (a reload would
  // post the form again).
  const id = newFetchId();
  watchFetch(id);
  location.replace(withFetchId(location.pathname + location.search, id));
}

async function deleteBm(addr, btn) {
  let reply;
  try {
    reply = await postJson("/bookmarks/remove", { addr: addr });
  } catch (e) {
    toast("Error removing bookmark");
    return;
  }
  if (!reply || reply.ok !== true) return;
  const item = btn.closest(".bm-item");
  if (item) item.remove();
  const list = document.getElementById("bm-list");
  if (list && !list.querySelector(".bm-item")) {
    list.innerHTML = "";
    const empty = document.createElement("p");
    empty.className = "bm-empty";
    empty.textContent = "No bookmarks yet.";
    list.appendChild(empty);
  }
  toast("Bookmark removed");
}

// The drop-down menu of narrow screens: the button toggles it, a click
// anywhere else closes it.
(function setUpMenu() {
  const navLinks = document.getElementById("nav-links");
  const hamburger = document.getElementById("hamburger");
  hamburger.addEventListener("click", () => navLinks.classList.toggle("open"));
  document.addEventListener("click", (event) => {
    if (!navLinks.contains(event.target) && !hamburger.contains(event.target)) navLinks.classList.remove("open");
  });
})();

// The settings panel's page markup choice is saved as soon as it is made
// (updateSetting belongs to the messages view).
(function setUpDialectChoice() {
  const select = document.getElementById("set-micron-dialect");
  if (select) select.addEventListener("change", () => updateSetting("micron_dialect", select.value));
})();

// ---- Loading over the mesh: the stage of the fetch under way, and Stop ----

const STAGE_TEXT = {
  path: "Finding a path to the node\u2026",
  link: "Establishing the link\u2026",
  request: "Sending the request\u2026",
  done: "Loading\u2026",
};

let watchedFetch = null;

function newFetchId() {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// `url` with the fetch id added to its query.
function withFetchId(url, id) {
  const target = new URL(url, location.href);
  target.searchParams.set("fetch", id);
  return target.pathname + target.search;
}

// "2.0 MB", "512 KB", "300 bytes".
function sizeText(bytes) {
  if (bytes >= 1024 * 1024) return (bytes / (1024 * 1024)).toFixed(1) + " MB";
  if (bytes >= 1024) return Math.round(bytes / 1024) + " KB";
  return bytes + " bytes";
}

// "Receiving 42 % of 2.0 MB"; the size once the node has announced it.
function receivingText(report) {
  let text = "Receiving " + Math.floor(report.received * 100) + " %";
  if (report.size > 0) text += " of " + sizeText(report.size);
  return text;
}

function showFetchStage(text) {
  const bar = document.getElementById("fetch-progress");
  if (!bar) return;
  document.getElementById("fetch-stage").textContent = text;
  bar.hidden = false;
}

function endWatch() {
  if (watchedFetch) clearInterval(watchedFetch.timer);
  watchedFetch = null;
  const bar = document.getElementById("fetch-progress");
  if (bar) bar.hidden = true;
}

// Follows the fetch `id` while the browser waits for its navigation.
function watchFetch(id) {
  endWatch();
  showFetchStage(STAGE_TEXT.path);
  const poll = async () => {
    if (!watchedFetch || watchedFetch.id !== id) return;
    try {
      const response = await fetch("/fetches/" + id);
      if (!watchedFetch || watchedFetch.id !== id) return;
      if (response.status === 404) return;  // not started yet
      const report = await response.json();
      if (report.stage === "done") {
        // A download ends without leaving the page.
        watchedFetch.doneSeen = (watchedFetch.doneSeen || 0) + 1;
        if (watchedFetch.doneSeen > 2) endWatch();
        return;
      }
      const text = report.stage === "receiving" ? receivingText(report) : STAGE_TEXT[report.stage];
      showFetchStage(text || STAGE_TEXT.done);
    } catch (e) {
      // The page is being replaced; nothing to show.
    }
  };
  watchedFetch = { id: id, timer: setInterval(poll, 400) };
}

async function stopFetch() {
  if (!watchedFetch) return;
  const id = watchedFetch.id;
  endWatch();
  window.stop();
  try {
    await postJson("/fetches/" + id + "/cancel", {});
  } catch (e) {
    // Nothing more to do: the navigation is already stopped.
  }
  toast("Stopped");
}

// The fetch id has done its job once the page is here: the address keeps
// none of it (a reload or a bookmark asks afresh).
(function dropFetchId() {
  const url = new URL(location.href);
  if (!url.searchParams.has("fetch")) return;
  url.searchParams.delete("fetch");
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
})();

// Navigations that go over the mesh: pages, files, the address bar.
function isMeshRoute(url) {
  const target = new URL(url, location.href);
  return target.origin === location.origin && /^\/(page|file)\//.test(target.pathname);
}

(function setUpFetchWatch() {
  const stop = document.getElementById("fetch-stop");
  if (stop) stop.addEventListener("click", stopFetch);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && watchedFetch) stopFetch();
  });
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) {
      return;
    }
    const link = event.target.closest("a[href]");
    if (!link || link.target || link.hasAttribute("download") || !isMeshRoute(link.href)) return;
    if (link.getAttribute("href").startsWith("#")) return;  // a place on this page
    event.preventDefault();
    const id = newFetchId();
    watchFetch(id);
    location.assign(withFetchId(link.href, id));
  });
  const form = document.getElementById("addr-form");
  if (form) {
    form.addEventListener("submit", () => {
      let field = form.querySelector('input[name="fetch"]');
      if (!field) {
        field = document.createElement("input");
        field.type = "hidden";
        field.name = "fetch";
        form.appendChild(field);
      }
      field.value = newFetchId();
      watchFetch(field.value);
    });
  }
  // Back from the cache: nothing is loading.
  window.addEventListener("pageshow", endWatch);
})();

// ---- Mesh pages: links that send fields and variables, and partials ----

// The request data a link or partial sends, as nodes read it: each "k=v" of
// its list a variable "var_k" (an entry that does not split into exactly two
// parts is dropped), and the fields it names ("*": all of them) as
// "field_<name>": a text field's text, the chosen radio button's value, the
// ticked checkboxes' values joined with ",".
function requestData(list, scope) {
  const data = {};
  const names = new Set();
  let all = false;
  for (const part of String(list || "").split("|")) {
    if (part.includes("=")) {
      const pair = part.split("=");
      if (pair.length === 2) data["var_" + pair[0]] = pair[1];
    } else if (part === "*") {
      all = true;
    } else if (part) {
      names.add(part);
    }
  }
  if (!scope) return data;
  for (const field of scope.querySelectorAll("input[name], textarea[name]")) {
    if (!all && !names.has(field.name)) continue;
    const key = "field_" + field.name;
    if (field.type === "checkbox") {
      if (field.checked) data[key] = key in data ? data[key] + "," + field.value : field.value;
    } else if (field.type === "radio") {
      if (field.checked) data[key] = field.value;
    } else {
      data[key] = field.value;
    }
  }
  return data;
}

// Navigates to `url` by POST with the data in the body, so that field values
// (masked ones too) never enter the address or the history.
function submitWithData(url, data) {
  const id = newFetchId();
  const form = document.createElement("form");
  form.method = "POST";
  form.action = withFetchId(url, id);
  form.style.display = "none";
  const input = document.createElement("input");
  input.type = "hidden";
  input.name = "data";
  input.value = JSON.stringify(data);
  form.appendChild(input);
  document.body.appendChild(form);
  watchFetch(id);
  form.submit();
}

// Loads one partial into its place: the page it names, rendered, with its
// fields and variables (an empty map when it has none).
async function loadPartial(element) {
  const node = element.dataset.node;
  const path = (element.dataset.path || "").replace(/^\/+/, "");
  if (!node || !path) return;
  const body = new URLSearchParams({ data: JSON.stringify(requestData(element.dataset.fields, pageBodyOf(element))) });
  element.classList.add("loading");
  try {
    const response = await fetch("/partial/" + encodeURIComponent(node) + "/" + path.split("/").map(encodeURIComponent).join("/"), {
      method: "POST",
      body: body,
    });
    const text = await response.text();
    if (response.ok) {
      element.innerHTML = text;
      element.classList.remove("failed");
    } else {
      element.textContent = text;
      element.classList.add("failed");
    }
  } catch (e) {
    element.classList.add("failed");
  } finally {
    element.classList.remove("loading");
  }
}

function pageBodyOf(element) {
  return element.closest(".page-body") || document;
}

(function setUpMeshPage() {
  const body = document.querySelector(".page-body");
  if (!body) return;
  body.addEventListener("click", (event) => {
    const link = event.target.closest("a[data-fields]");
    if (link && body.contains(link) && link.href) {
      event.preventDefault();
      submitWithData(link.href, requestData(link.dataset.fields, body));
      return;
    }
    const refresh = event.target.closest("[data-partials]");
    if (refresh && body.contains(refresh)) {
      event.preventDefault();
      reloadPartials(body, refresh.dataset.partials);
    }
  });
  body.addEventListener("keydown", (event) => {
    const refresh = event.target.closest("[data-partials]");
    if (refresh && (event.key === "Enter" || event.key === " ")) {
      event.preventDefault();
      reloadPartials(body, refresh.dataset.partials);
    }
  });
  for (const partial of body.querySelectorAll(".mu-partial[data-node]")) {
    loadPartial(partial);
    const seconds = parseFloat(partial.dataset.refresh);
    if (seconds >= 1) setInterval(() => loadPartial(partial), seconds * 1000);
  }
})();

// A link naming partial ids ("a:b") reloads just those partials.
function reloadPartials(body, ids) {
  const wanted = new Set(String(ids).split(":").filter(Boolean));
  for (const partial of body.querySelectorAll(".mu-partial[data-node]")) {
    if (wanted.has(partial.dataset.pid)) loadPartial(partial);
  }
}

recordPage();
