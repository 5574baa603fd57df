"""Reads Micron with the reference Nomad Network parser and describes what it
shows, row by row, in the terms the standard Micron test compares:

    {"kind": "text", "align": "left", "indent": 0, "bg": None, "items": [...]}
    {"kind": "heading", "align": ..., "collapsible": False, "collapsed": False, "items": [...]}
    {"kind": "divider", "char": "─", "indent": 0}
    {"kind": "table", "align": None, "columns": ["left", ...], "rows": [[items, ...], ...]}
    {"kind": "image", "alt": ..., "url": ...}
    {"kind": "partial", "url": ..., "refresh": ..., "fields": [...]}

An item is a text run {"text", "fg", "bg", "b", "u", "i"} (colours as
"#rrggbb" or None for the page's own), a link (the same plus "link": the
target as written and "fields"), or a field {"field": type, "name", "value"}.
Colours are read through the reference's own palette (urwid, true colour).

Run as a script it reads the page from stdin and prints the rows as JSON.
"""

import json
import sys

import nomadnet
import nomadnet.ui.TextUI as TextUI
import urwid
from nomadnet.ui.textui import MicronParser
from RNS.Utilities.rngit.util import MarkdownToMicron


class _UI:
    colormode = 2 ** 24
    glyphs = {}
    screen = urwid.display.raw.Screen()


class _App:
    config = {"textui": {"theme": TextUI.THEME_DARK}}
    ui = _UI()


class _Delegate:
    """What the parser asks of the browser it renders for."""
    g = {"warning": "!", "image": "i"}
    last_keypress = 0

    def resolve_image(self, url):
        return None


def _install():
    nomadnet.NomadNetworkApp.get_shared_instance = staticmethod(lambda: _App())
    MicronParser.ImageWidget = None
    # Text in the page's own colour reads as None rather than the theme's.
    MicronParser.STYLES_DARK["plain"]["fg"] = "default"
    original = MicronParser.render_table

    def render_table(lines, state, url_delegate):
        align = state["table_align"]
        widgets = original(lines, state, url_delegate)
        if not widgets:
            return widgets
        header_count = len(MarkdownToMicron()._parse_table_row(lines[0]))
        columns = MarkdownToMicron()._parse_table_alignments(lines[1])
        columns = (columns + ["left"] * header_count)[:header_count]
        table = {"align": {"l": "left", "c": "center", "r": "right"}.get(align), "columns": columns}
        for widget in widgets or []:
            widget.table_of = table
        return widgets

    MicronParser.render_table = render_table


def _hex(rgb):
    return "#%02x%02x%02x" % rgb


def _spec(attr):
    """The true-colour AttrSpec of a style name or a link's attribute name."""
    if isinstance(attr, MicronParser.LinkSpec):
        return attr
    return _UI.screen._palette[attr][4]


def _style(attr):
    attr_spec = _spec(attr)
    rgb = attr_spec.get_rgb_values()
    fg = _hex(rgb[0:3]) if rgb[0] is not None else None
    bg = _hex(rgb[3:6]) if rgb[3] is not None else None
    return {"fg": fg, "bg": bg, "b": bool(attr_spec.bold), "u": bool(attr_spec.underline), "i": bool(attr_spec.italics)}


def _items_of_text(widget):
    text, attrib = widget.get_text()
    items = []
    at = 0
    for attr, length in attrib:
        piece = text[at:at + length]
        at += length
        item = {"text": piece}
        if attr is None:
            item.update({"fg": None, "bg": None, "b": False, "u": False, "i": False})
        else:
            item.update(_style(attr))
        if isinstance(attr, MicronParser.LinkSpec):
            item["link"] = attr.link_target
            item["fields"] = attr.link_fields or []
        items.append(item)
    if at < len(text):  # text without attributes
        items.append({"text": text[at:], "fg": None, "bg": None, "b": False, "u": False, "i": False})
    return items


def _field_item(widget):
    inner = widget.original_widget if isinstance(widget, urwid.AttrMap) else widget
    if isinstance(inner, urwid.RadioButton):
        return {"field": "radio", "name": inner.field_name, "value": inner.field_value, "checked": inner.state,
                "label": inner.label}
    if isinstance(inner, urwid.CheckBox):
        return {"field": "checkbox", "name": inner.field_name, "value": inner.field_value, "checked": inner.state,
                "label": inner.label}
    masked = bool(getattr(inner, "_mask", None))
    return {"field": "masked" if masked else "text", "name": inner.field_name, "value": inner.edit_text}


def _row_bg(attrmap):
    style = attrmap.attr_map.get(None)
    return _style(style)["bg"] if style else None


def _unpad(widget):
    if isinstance(widget, urwid.Padding):
        return widget.original_widget, widget.left
    return widget, 0


def describe_row(attrmap):
    outer = attrmap.original_widget
    if getattr(outer, "partial_url", None) is not None:
        return {"kind": "partial", "url": outer.partial_url, "refresh": outer.partial_refresh,
                "fields": [f for f in outer.partial_fields if f]}
    if isinstance(outer, MicronParser.CollapsibleHeading):
        segments = [s for s in outer._segments if not isinstance(s, str)]
        return {"kind": "heading", "align": outer.align, "collapsible": True, "collapsed": outer.collapsed,
                "items": _items_of_text(urwid.Text(segments))}
    if isinstance(outer, urwid.AttrMap) and isinstance(outer.original_widget, urwid.Text):
        text = outer.original_widget
        markup = [s for s in _markup(text) if not isinstance(s, str)]
        return {"kind": "heading", "align": text.align, "collapsible": False, "collapsed": False,
                "items": _items_of_text(urwid.Text(markup))}
    widget, indent = _unpad(outer)
    if hasattr(widget, "image_url"):
        return {"kind": "image", "alt": widget.image_alt, "url": widget.image_url}
    if isinstance(widget, urwid.Divider):
        return {"kind": "divider", "char": widget.div_char, "indent": indent}
    if isinstance(widget, MicronParser.FormColumns):
        items = []
        for column, _ in widget.contents:
            if isinstance(column, urwid.Text):
                items.extend(_items_of_text(column))
            else:
                items.append(_field_item(column))
        return {"kind": "text", "align": "left", "indent": indent, "bg": _row_bg(attrmap), "items": items}
    if isinstance(widget, urwid.Text):
        return {"kind": "text", "align": widget.align, "indent": indent, "bg": _row_bg(attrmap),
                "items": _items_of_text(widget)}
    raise TypeError(f"unexpected row widget {widget!r}")


def _markup(text_widget):
    """The markup list a heading's Text was made from, rebuilt from its runs."""
    text, attrib = text_widget.get_text()
    pieces, at = [], 0
    for attr, length in attrib:
        pieces.append(text[at:at + length] if attr is None else (attr, text[at:at + length]))
        at += length
    return pieces


def _table_rows(attrmaps):
    """The cells of a table's rows: the rows drawn as "│ cell │ cell │"."""
    rows = []
    for attrmap in attrmaps:
        widget, _ = _unpad(attrmap.original_widget)
        if not isinstance(widget, urwid.Text):
            continue
        items = _items_of_text(widget)
        text = "".join(item["text"] for item in items)
        if not text.startswith("\u2502"):
            continue  # borders and the alignment lines around the table
        cells, current = [], []
        for item in items:
            parts = item["text"].split("\u2502")
            for n, part in enumerate(parts):
                if n > 0:
                    cells.append(current)
                    current = []
                if part:
                    current.append(dict(item, text=part))
        cells.append(current)
        rows.append(cells[1:-1])
    return rows


def page_colors(markup):
    """The page colours a reference browser takes from "#!fg=" and "#!bg="."""
    colors = {}
    for tag, key in (("#!bg=", "bg"), ("#!fg=", "fg")):
        pos = markup.find(tag)
        if pos >= 0:
            end = markup.find("\n", pos)
            if end - (pos + len(tag)) in (3, 6):
                colors[key] = markup[pos + len(tag):end]
    return colors


def describe(markup):
    """The rows the reference shows for `markup`, as described above. A link to
    "#name" or "#" also gets "target_row": the index of the row its anchor or
    the next section heading is on (None when there is none)."""
    colors = page_colors(markup)
    attrmaps = MicronParser.markup_to_attrmaps(markup, url_delegate=_Delegate(), fg_color=colors.get("fg"),
                                               bg_color=colors.get("bg"))
    anchors = getattr(attrmaps, "anchors", {})
    header_rows = getattr(attrmaps, "header_rows", [])
    rows, row_of, links = [], {}, []
    i = 0
    while i < len(attrmaps):
        table = getattr(attrmaps[i].original_widget, "table_of", None)
        if table is None:
            row = describe_row(attrmaps[i])
            links.extend((i, item) for item in row.get("items", []) if item.get("link", "").startswith("#"))
            row_of[i] = len(rows)
            rows.append(row)
            i += 1
            continue
        end = i
        while end < len(attrmaps) and getattr(attrmaps[end].original_widget, "table_of", None) is table:
            row_of[end] = len(rows)
            end += 1
        rows.append(dict(kind="table", rows=_table_rows(attrmaps[i:end]), **table))
        i = end
    for index, item in links:
        name = item["link"][1:]
        if name:
            target = anchors.get(name)
        else:
            target = next((h for h in header_rows if h > index), None)
        item["target_row"] = row_of.get(target) if target is not None else None
    return rows


_install()

if __name__ == "__main__":
    print(json.dumps(describe(sys.stdin.read()), ensure_ascii=False))
