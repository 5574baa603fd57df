"""Our standard Micron renderer against the reference Nomad Network parser.

Each page goes through both: the reference parser (micron_reference.py reads
its rows, runs, colours and link targets) and meshlark-render --dialect
standard, whose HTML is read back into the same terms here. They must agree
on every row: its kind, alignment, indentation and background, the text of
every run with its colours, bold, underline and italics, where every link
leads, the fields, images and partials. The pages are every topic of the
reference's built-in guide (the markup topic first) and small pages for the
details the guide does not show.
"""

import json
import os
import pathlib
import subprocess
import sys
from html.parser import HTMLParser
from urllib.parse import unquote

import pytest

from conftest import BUILD_DIR

HERE = pathlib.Path(__file__).resolve().parent
RENDER = BUILD_DIR / "bin" / "meshlark-render"
NODE = "72914442a3689add83a09a767963f57c"
OTHER = "a8d24177d946de4f1f0a0fe1af9a1338"
BOX_LINE = "\u2500"


def guide_topics():
    from nomadnet.ui.textui import Guide
    topics = dict(Guide.TOPICS)
    markup = topics.pop("Micron Markup")
    return [("guide: Micron Markup", markup)] + [(f"guide: {name}", text) for name, text in topics.items()]


# Small pages for what the guide leaves out or shows only as source.
PAGES = [
    ("page colours and resets", "#!c=0\n#!fg=ddd\n#!bg=222\nplain `Ff00red`f back `B0f0on green`b\n``reset"),
    ("six-digit and grey colours", "`FTff8800orange `BT102030dark`b `Fg50grey `Bg99light`b `Fg00black"),
    ("invalid colours", "`Fxyzdefault `B12 short"),
    ("styles carry across lines", "`!`*bold italic\nstill\n`_and underlined`!\n``\nplain"),
    ("line holding only a colour", "`F8ff\ncoloured\nalso\n`f\nplain"),
    ("alignment at line end", "`cstarts centred`r\nright\n`a`cleft then centre\n`lleft"),
    ("unknown codes swallow one character", "a`xb`yc`\u00e9d`"),
    ("backslash escapes", "\\`! not bold \\\\ slash \\x\n\\# not a comment\n\\> not a heading\n\\-not a divider"),
    ("comments hidden", "# a comment\nshown\n#also hidden"),
    ("literal block", "`=\n`!not bold`! `Ff00\n# shown\n\\`=\n`=\n`!bold`!"),
    ("sections and reset", ">Top\ntext\n>>Sub\nindented\n>>>Deeper\nmore\n<\nback\n>>>>\nno heading"),
    ("heading styles", ">One\n>>Two\n>>>Three\n>>>>Four `!bold`! `Ff00red"),
    ("collapsible sections",
     "`+>Open\ninside\n`->Folded\nhidden\n>>Sub\nstill hidden\n>Next\nafter\n#!fold [-] [+]\n`->Custom\nx"),
    ("dividers", "-\n--\n-=\n---\n- item\n>>Sec\n-\u223f\n<\n-"),
    ("links", "`[labelled`" + NODE + ":/page/index.mu]\n`[" + OTHER + ":/page/x.mu]\n"
              "`[same node`:/page/other/y.mu]\n`[bare`" + OTHER + "]\n`[file`:/file/a b.zip]\n"
              "`[styled`_`F0f0`[green`:/page/g.mu]`_`f\n`[mail`lxmf@" + OTHER + "]\n`[lxmf@" + OTHER + "]\n"
              "`[web`https://example.com]\n`[nnn`nnn@" + OTHER + ":/page/n.mu]\n"
              "`[fields`:/page/f.mu`*]\n`[vars`:/page/f.mu`a|b|k=v|anchor=end]\n`[part`p:32]\n"
              "`[bad`xyz:/page/q.mu]\n`[empty]\n`[a`b`c`d]"),
    ("anchors", ">Hello World\n`:first\n`[to first`#first] `[to heading`#hello-world] `[nowhere`#missing]\n"
                "`[next`#]\n>Introduction & Setup\nmid `:mid-point text\n`[back`#mid-point]\n`[last`#]"),
    ("fields", "Name: `B444`<user`Pre>`b\n`<16|sized`>\n`<!|pw`secret>\n`<40x3|notes`text>\n"
               "`<?|opt|1`>`b Tick\n`<?|opt|2|*`>`b Pre\n`<^|color|Red`>`b Red\n`<^|color|Blue|*`Blue>\n"
               "`<broken field\n>`<x`y>heading stripped"),
    ("tables", "`t\n| A | B | C |\n|:-|:-:|-:|\n| `!1`! | `F0f0two`f | 3 |\n| x | y |\n`t\n"
               "`tc40\n| H |\n|---|\n| \\| pipe |\n`t\nafter\n`t\n| only header |\n`t"),
    ("images", "`(alt text`w=40`a=c`:/media/pic.webp)\n`(other`" + OTHER + ":/media/x.png)\n`(no url`)\n"
               ">>In section\n`(in`:/media/s.webp)"),
    ("partials", "`{" + OTHER + ":/page/part.mu}\n`{:/page/r.mu`10}\n`{:/page/f.mu`0`pid=32|user_name}\n"
                 "`{:/page/bad.mu`abc}"),
    ("non-ASCII and marks", "caf\u00e9 \u0301e\ufe0f \U0001F600 `F\u0663\u0663\u0663digits\n`:caf\u00e9 anchor"),
]


def render(markup):
    result = subprocess.run([str(RENDER), "--dialect", "standard", "--base", NODE], input=markup.encode(),
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode()


def reference(markup):
    result = subprocess.run([sys.executable, str(HERE / "micron_reference.py")], input=markup.encode(),
                            capture_output=True, timeout=120)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout)


# ---------------------------------------------------------------- our HTML, read back

class Element:
    def __init__(self, tag, attrs):
        self.tag = tag
        self.attrs = dict(attrs)
        self.children = []

    @property
    def classes(self):
        return (self.attrs.get("class") or "").split()

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self):
        yield self
        for child in self.children:
            if isinstance(child, Element):
                yield from child.walk()


class TreeBuilder(HTMLParser):
    VOID = {"input", "img", "br"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Element("root", [])
        self.stack = [self.root]

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs)
        self.stack[-1].children.append(element)
        if tag not in self.VOID:
            self.stack.append(element)

    def handle_endtag(self, tag):
        assert self.stack[-1].tag == tag, f"</{tag}> closes <{self.stack[-1].tag}>"
        self.stack.pop()

    def handle_data(self, data):
        self.stack[-1].children.append(data)


def parse_html(html):
    builder = TreeBuilder()
    builder.feed(html)
    builder.close()
    assert len(builder.stack) == 1, "unclosed elements"
    return builder.root


def style_of(element):
    declarations = {}
    for part in (element.attrs.get("style") or "").split(";"):
        if ":" in part:
            key, value = part.split(":", 1)
            declarations[key.strip()] = value.strip()
    return declarations


class OurPage:
    """Our fragment in the reference's terms (see micron_reference.py)."""

    def __init__(self, html):
        root = parse_html(html)
        (self.mu,) = [c for c in root.children if isinstance(c, Element)]
        assert self.mu.classes == ["mu"]
        page = style_of(self.mu)
        self.page_fg = page.get("--mu-fg")
        self.page_bg = page.get("--mu-bg")
        self.rows = []
        self.row_of_id = {}
        self._add_rows(self.mu.children)

    def _color(self, value, page):
        if value is None or value.startswith("var("):
            return page
        return value

    def _add_rows(self, children):
        for element in children:
            assert isinstance(element, Element), f"text between rows: {element!r}"
            if element.tag == "details":
                summary = element.children[0]
                self._register(summary)
                self.rows.append(self._heading(summary, True, "open" not in element.attrs))
                self._add_rows(element.children[1:])
            else:
                self._register(element)
                self.rows.append(self._row(element))

    def _register(self, element):
        for inner in element.walk():
            if "id" in inner.attrs:
                self.row_of_id[inner.attrs["id"]] = len(self.rows)

    def _align(self, element):
        classes = element.classes
        return "center" if "mu-ac" in classes else "right" if "mu-ar" in classes else "left"

    def _indent(self, element):
        for name in element.classes:
            if name.startswith("mu-ind"):
                return int(name[len("mu-ind"):])
        padding = style_of(element).get("padding", "0 0ch")
        return int(padding.split()[1].removesuffix("ch"))

    def _context(self, element):
        style = style_of(element)
        return {"fg": self._color(style.get("color"), self.page_fg), "bg": self._color(style.get("background"), self.page_bg),
                "b": False, "u": False, "i": False}

    def _row(self, element):
        classes = element.classes
        if "mu-h" in classes:
            return self._heading(element, False, False)
        if "mu-hr" in classes:
            return {"kind": "divider", "char": element.text()[:1] or BOX_LINE, "indent": self._indent(element)}
        if "mu-tbl" in classes:
            return self._table(element)
        if "mu-img" in classes:
            images = [e for e in element.walk() if e.tag == "img"]
            if images:
                return {"kind": "image", "alt": images[0].attrs["alt"], "src": images[0].attrs["src"]}
            return {"kind": "image", "alt": element.text(), "src": None}
        if "mu-partial" in classes:
            return {"kind": "partial", **{k: v for k, v in element.attrs.items() if k.startswith("data-")}}
        context = self._context(element)
        return {"kind": "text", "align": self._align(element), "indent": self._indent(element),
                "bg": context["bg"], "items": self._items(element, context)}

    def _heading(self, element, collapsible, collapsed):
        items = self._items(element, self._context(element))
        return {"kind": "heading", "align": self._align(element), "collapsible": collapsible,
                "collapsed": collapsed, "items": [i for i in items if i.get("text", True) != ""]}

    def _table(self, element):
        (table,) = [e for e in element.walk() if e.tag == "table"]
        align = "center" if "mu-tc" in table.classes else "right" if "mu-tr" in table.classes else "left"
        rows, columns = [], None
        for tr in (e for e in table.walk() if e.tag == "tr"):
            cells = [c for c in tr.children if isinstance(c, Element)]
            blank = {"fg": self.page_fg, "bg": self.page_bg, "b": False, "u": False, "i": False}
            rows.append([self._items(cell, blank) for cell in cells])
            if columns is None and cells and cells[0].tag == "td":
                columns = [self._align(cell) for cell in cells]
        return {"kind": "table", "align": align, "columns": columns, "rows": rows}

    def _items(self, element, context):
        items = []
        for child in element.children:
            if isinstance(child, str):
                items.append(dict(context, text=child))
                continue
            classes = child.classes
            if classes and classes[0] in ("mu-anchor", "mu-indent", "mu-glyph-open", "mu-glyph-closed"):
                continue
            inner = self._styled(child, context)
            if child.tag == "a" or "mu-inert" in classes:
                link = dict(inner, text=child.text())
                if "mu-inert" in classes:
                    link["inert"] = child.attrs["title"]
                link["href"] = child.attrs.get("href")
                link["data_fields"] = child.attrs.get("data-fields")
                link["data_partials"] = child.attrs.get("data-partials")
                items.append(link)
            elif child.tag in ("input", "textarea"):
                kind = {"password": "masked", "checkbox": "checkbox", "radio": "radio"}.get(child.attrs.get("type"), "text")
                field = {"field": kind, "name": child.attrs["name"],
                         "value": child.text() if child.tag == "textarea" else child.attrs["value"]}
                if kind in ("checkbox", "radio"):
                    field["checked"] = "checked" in child.attrs
                    field["label"] = element.text()
                items.append(field)
            elif child.tag == "label":
                items.extend(i for i in self._items(child, inner) if "field" in i)
            else:
                items.extend(self._items(child, inner))
        return items

    def _styled(self, element, context):
        style = style_of(element)
        inner = dict(context)
        if "color" in style:
            inner["fg"] = self._color(style["color"], self.page_fg)
        if "background" in style:
            inner["bg"] = self._color(style["background"], self.page_bg)
        classes = element.classes
        inner["b"] = context["b"] or "mu-b" in classes
        inner["u"] = context["u"] or "mu-u" in classes
        inner["i"] = context["i"] or "mu-i" in classes
        return inner


# ---------------------------------------------------------------- comparing

STYLE_KEYS = ("fg", "bg", "b", "u", "i")


def merged(items):
    """Adjacent runs of one style joined, empty runs dropped."""
    out = []
    for item in items:
        if "field" in item:
            out.append({k: item[k] for k in ("field", "name", "value", "checked", "label") if k in item})
            continue
        if item["text"] == "" and "link" not in item and "href" not in item and "inert" not in item:
            continue
        plain = "link" not in item and "href" not in item and "inert" not in item and "data_partials" not in item
        if plain and out and out[-1].get("plain") and all(out[-1][k] == item[k] for k in STYLE_KEYS):
            out[-1]["text"] += item["text"]
        else:
            out.append(dict(item, plain=plain))
    return out


def trimmed(items):
    items = merged(items)
    while items and items[0].get("plain") and not items[0]["text"].strip():
        items.pop(0)
    while items and items[-1].get("plain") and not items[-1]["text"].strip():
        items.pop()
    if items and items[0].get("plain"):
        items[0] = dict(items[0], text=items[0]["text"].lstrip())
    if items and items[-1].get("plain"):
        items[-1] = dict(items[-1], text=items[-1]["text"].rstrip())
    return items


def expected_route(target, fields):
    """Where a link to `target` must lead: Meshlark's route, ("partials", ids),
    or None when it leads nowhere."""
    if target.startswith("rrc://"):
        return None
    parts = target.split("@")
    if len(parts) == 2:
        kind, url = parts
        if kind in ("lxmf", "lxmf.delivery"):
            return f"/messages/compose?to={url.lower()}" if is_hash(url) else None
        if kind not in ("nnn", "nomadnetwork.node"):
            return None
    elif target.startswith("p:"):
        return ("partials", target[2:])
    else:
        url = parts[0]
    address = node_address(url)
    if address is None:
        return None
    node, path = address
    for prefix in ("/page/", "/file/"):
        if path.startswith(prefix) and path[len(prefix):]:
            route = prefix + node + "/" + path[len(prefix):]
            anchors = [f[len("anchor="):] for f in fields if f.startswith("anchor=") and f.count("=") == 1]
            return route + ("#mu-" + anchors[0] if anchors else "")
    return None


def node_address(url):
    """(node, request path) of "hash:path", ":path" or a bare hash, as the reference browser reads them."""
    pieces = url.split(":")
    if len(pieces) == 1 and is_hash(pieces[0]):
        return pieces[0].lower(), "/page/index.mu"
    if len(pieces) == 2 and (is_hash(pieces[0]) or pieces[0] == ""):
        return (pieces[0] or NODE).lower(), pieces[1] or "/page/index.mu"
    return None


def is_hash(text):
    return len(text) == 32 and all(c in "0123456789abcdefABCDEF" for c in text)


def compare_items(where, ours, theirs, page):
    ours, theirs = merged(ours), merged(theirs)
    assert len(ours) == len(theirs), f"{where}: {len(ours)} pieces, reference {len(theirs)}\n ours {ours}\n ref  {theirs}"
    for n, (mine, ref) in enumerate(zip(ours, theirs)):
        at = f"{where}, piece {n}"
        if "field" in ref:
            assert mine == {k: ref[k] for k in mine}, f"{at}: {mine} != {ref}"
            continue
        assert mine["text"] == ref["text"], f"{at}: text {mine['text']!r} != {ref['text']!r}"
        for key in STYLE_KEYS:
            assert mine[key] == ref[key], f"{at} ({ref['text']!r}): {key} {mine[key]} != {ref[key]}"
        if "link" not in ref:
            assert mine["plain"], f"{at}: a link where the reference has text: {mine}"
            continue
        target = ref["link"]
        href = mine.get("href")
        if target.startswith("#"):
            ours_row = page.row_of_id.get(unquote(href[1:])) if href else None
            assert ours_row == ref["target_row"], f"{at}: {target} leads to row {ours_row}, reference {ref['target_row']}"
            continue
        expected = expected_route(target, ref["fields"])
        if isinstance(expected, tuple):
            assert mine["data_partials"] == expected[1], f"{at}: partial link {mine}"
        elif expected is None:
            assert "inert" in mine and mine["inert"] == target, f"{at}: {target} must lead nowhere, ours {mine}"
        else:
            assert unquote(href) == expected, f"{at}: {target} -> {href}, expected {expected}"
            assert (mine["data_fields"] or "") == "|".join(ref["fields"]), f"{at}: fields {mine['data_fields']}"


def compare(markup):
    page = OurPage(render(markup))
    theirs = reference(markup)
    ours = page.rows
    assert len(ours) == len(theirs), (f"{len(ours)} rows, reference {len(theirs)}\n" +
                                     "\n".join(f"{a}\n{b}\n" for a, b in zip(ours, theirs) if a["kind"] != b["kind"])[:3000])
    for n, (mine, ref) in enumerate(zip(ours, theirs)):
        where = f"row {n} ({ref['kind']})"
        assert mine["kind"] == ref["kind"], f"{where}: ours is {mine['kind']}\n ours {mine}\n ref  {ref}"
        kind = ref["kind"]
        if kind == "text":
            for key in ("align", "indent", "bg"):
                assert mine[key] == ref[key], f"{where}: {key} {mine[key]} != {ref[key]}\n ours {mine}\n ref  {ref}"
            compare_items(where, mine["items"], ref["items"], page)
        elif kind == "heading":
            for key in ("align", "collapsible", "collapsed"):
                assert mine[key] == ref[key], f"{where}: {key} {mine[key]} != {ref[key]}"
            compare_items(where, mine["items"], ref["items"], page)
        elif kind == "divider":
            assert (mine["char"], mine["indent"]) == (ref["char"], ref["indent"]), f"{where}: {mine} != {ref}"
        elif kind == "table":
            assert mine["align"] == (ref["align"] or "left"), f"{where}: table alignment"
            if len(ref["rows"]) > 1:
                assert mine["columns"] == ref["columns"], f"{where}: columns {mine['columns']} != {ref['columns']}"
            assert len(mine["rows"]) == len(ref["rows"]), f"{where}: table rows"
            for r, (row_mine, row_ref) in enumerate(zip(mine["rows"], ref["rows"])):
                assert len(row_mine) == len(row_ref), f"{where}: cells of table row {r}"
                for c, (cell_mine, cell_ref) in enumerate(zip(row_mine, row_ref)):
                    compare_items(f"{where}, cell {r},{c}", trimmed(cell_mine), trimmed(cell_ref), page)
        elif kind == "image":
            address = node_address(ref["url"])
            expected = f"/media/{address[0]}{address[1]}" if address and address[1].startswith("/") else None
            assert (mine["src"] and unquote(mine["src"])) == expected, f"{where}: {mine} != {ref}"
            if expected:
                assert mine["alt"] == ref["alt"], f"{where}: {mine} != {ref}"
        elif kind == "partial":
            fields = "|".join(ref["fields"])
            assert mine.get("data-fields", "") == fields, f"{where}: {mine} != {ref}"
            refresh = ref["refresh"]
            assert (float(mine["data-refresh"]) if "data-refresh" in mine else None) == refresh, f"{where}: refresh"
            path = ref["url"].split(":", 1)[-1]
            assert mine.get("data-path") == path, f"{where}: {mine} != {ref}"


CASES = guide_topics() + PAGES


@pytest.mark.parametrize("markup", [markup for _, markup in CASES], ids=[name for name, _ in CASES])
def test_standard_micron_reads_as_the_reference_reads_it(markup):
    if not RENDER.exists():
        pytest.fail(f"meshlark-render is not built at {RENDER}: build it or point MESHLARK_BUILD_DIR at the build")
    compare(markup)
