"""The metric catalog (_catalog.json beside this file, the same file the build turns into iqm's
metric table): iq.metrics(), the text of iqm --list-metrics, and each option's type and range for
the argument checks."""
import copy
import json
import os

_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_catalog.json")
_data = None
_options = None


def _catalog():
    global _data, _options
    if _data is None:
        with open(_PATH, encoding="utf-8") as f:
            data = json.load(f)
        _options = {o["name"]: o for o in data["options"]}
        _data = data
    return _data


def option(name):
    """The catalog's description of one option (type, default, min, min_inclusive, max, help)."""
    _catalog()
    return _options[name]


def metric(key):
    """The catalog's entry of one metric (key, name, title, unit, better, digits, options, ...)."""
    for m in _catalog()["metrics"]:
        if m["key"] == key:
            return m
    raise KeyError(key)


def default_set(name):
    """The metric keys measured by default: "images", "clips" or "datasets"."""
    return tuple(_catalog()["default_sets"][name])


def metrics():
    """Every metric iqm and this package measure, in catalog order: a list of dicts with key,
    name, aliases, title, unit, better ("higher" or "lower"), digits (decimals of the tables),
    min_side (smallest image side with the default options), clip_planes ("all": every plane
    and their average; "luma": Y unless all planes are asked for), gradients (iq.torch
    differentiates it), default_sets (where it is measured by default) and options (name,
    flag (iqm's option), value, type, default, min, min_inclusive, max, help). The same list as
    iqm --list-metrics --json."""
    data = _catalog()
    options = {o["name"]: o for o in data["options"]}
    out = []
    for m in data["metrics"]:
        entry = {k: copy.deepcopy(m[k]) for k in ("key", "name", "aliases", "title", "unit", "better", "digits",
                                                  "min_side", "clip_planes", "gradients")}
        entry["default_sets"] = sorted(s for s, keys in data["default_sets"].items() if m["key"] in keys)
        entry["options"] = [dict(options[o]) for o in m["options"]]
        out.append(entry)
    return out


def title(key):
    """(table heading, decimals) of a metric: ("PSNR dB", 3)."""
    for m in _catalog()["metrics"]:
        if m["key"] == key:
            return (m["title"] + (" " + m["unit"] if m["unit"] else "")), m["digits"]
    raise KeyError(key)


def higher_is_better(key):
    for m in _catalog()["metrics"]:
        if m["key"] == key:
            return m["better"] == "higher"
    raise KeyError(key)


def titles_where(field, value):
    """"SSIM, MS-SSIM and ...": the titles of the metrics whose field has that value, in catalog order."""
    titles = [m["title"] for m in _catalog()["metrics"] if m[field] == value]
    return titles[0] if len(titles) == 1 else ", ".join(titles[:-1]) + " and " + titles[-1]


def titles_with_direction(better):
    """"PSNR, SSIM and MS-SSIM": the titles of the metrics with that direction ("higher" or "lower")."""
    return titles_where("better", better)


def _short(v):
    """The shortest %g spelling that reads back as the same value (as iqm spells it)."""
    v = float(v)
    for digits in range(1, 18):
        s = "%.*g" % (digits, v)
        if float(s) == v:
            return s
    return s


def _range_text(o):
    lo, hi = o["min"], o["max"]
    if lo is not None and hi is not None:
        return f"{_short(lo)}..{_short(hi)}"
    if lo is not None:
        return (">= " if o["min_inclusive"] else "> ") + _short(lo)
    if hi is not None:
        return "<= " + _short(hi)
    return "-"


def _default_text(o):
    if o["type"] == "numbers":
        return ",".join(_short(v) for v in o["default"])
    if o["default"] is None:
        return "-"
    if o["type"] == "boolean":
        return "true" if o["default"] else "false"
    if o["type"] == "choice":
        return o["default"]
    return _short(o["default"])


def _columns(rows):
    widths = [max(len(r[c]) for r in rows) for c in range(len(rows[0]))]
    lines = []
    for r in rows:
        line = "".join(cell + " " * (widths[c] - len(cell) + 2) if c + 1 < len(r) else cell
                       for c, cell in enumerate(r))
        lines.append(line.rstrip(" ") + "\n")
    return "".join(lines)


def metrics_table():
    """The catalog as a table for people: the text iqm --list-metrics prints."""
    rows = [["metric", "names", "title", "unit", "better", "digits", "smallest", "clip planes", "gradients",
             "options", "default in"]]
    for m in metrics():
        side = str(m["min_side"])
        rows.append([m["key"], ",".join([m["name"]] + m["aliases"]), m["title"], m["unit"] or "-", m["better"],
                     str(m["digits"]), f"{side}x{side}", m["clip_planes"], "yes" if m["gradients"] else "no",
                     ",".join(o["name"] for o in m["options"]) or "-", ",".join(m["default_sets"])])
    text = _columns(rows) + "\n"
    rows = [["option", "iqm", "type", "default", "range", "help"]]
    for o in _catalog()["options"]:
        rows.append([o["name"], o["flag"] + (" " + o["value"] if o["value"] else "") if o["flag"] else "-", o["type"],
                     _default_text(o),
                     _range_text(o), o["help"]])
    return text + _columns(rows)
