"""The study report: one self-contained HTML page with a row per image.

Thumbnails of the QC pictures are embedded (JPEG, base64), so the page alone
shows everything; each thumbnail links to its full-size picture by a path
relative to the page, which opens when the output folder is copied whole.
No script, style or picture is fetched from anywhere.
"""
import base64
import datetime
import html
import io
import os
import urllib.parse

from PIL import Image as PILImage

from .files import read_json, write_atomic

# Status, its sort rank (the images to look at first come first), its colour.
STATUSES = {
    "failed": (0, "#c62828"),
    "not done": (1, "#6d4c41"),
    "low confidence": (2, "#ef6c00"),
    "ok": (3, "#2e7d32"),
}

STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; margin: 0 0 .3em; }
h2 { font-size: 1.2em; margin-top: 2em; }
.meta { color: #555; margin: .2em 0; }
.controls { margin: 1em 0; }
#filter { width: 24em; padding: .3em; font-size: 1em; }
#count { margin-left: 1em; color: #555; }
table { border-collapse: collapse; }
th, td { border-bottom: 1px solid #ddd; padding: .35em .6em; text-align: left; vertical-align: middle; }
th { background: #f3f3f3; position: sticky; top: 0; }
#images th { cursor: pointer; user-select: none; white-space: nowrap; }
#images th[aria-sort=ascending]::after { content: " \\25B2"; }
#images th[aria-sort=descending]::after { content: " \\25BC"; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.status { font-weight: 600; white-space: nowrap; }
td.reason { max-width: 34em; }
td.source { color: #555; font-size: .9em; }
img.thumb { display: block; border: 1px solid #bbb; }
"""

SCRIPT = """
(function () {
  var table = document.getElementById("images");
  var body = table.tBodies[0];
  var filter = document.getElementById("filter");
  var count = document.getElementById("count");
  var total = body.rows.length;
  function key(row, column) {
    var cell = row.cells[column];
    var value = cell.getAttribute("data-sort");
    return value === null ? cell.textContent.trim().toLowerCase() : value;
  }
  function compare(a, b, numeric) {
    if (numeric) {
      var x = a === "" ? Infinity : parseFloat(a), y = b === "" ? Infinity : parseFloat(b);
      return x - y;
    }
    return a < b ? -1 : a > b ? 1 : 0;
  }
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th, column) {
    th.addEventListener("click", function () {
      var descending = th.getAttribute("aria-sort") === "ascending";
      var numeric = th.getAttribute("data-type") === "number";
      Array.prototype.forEach.call(table.tHead.rows[0].cells, function (other) {
        other.removeAttribute("aria-sort");
      });
      th.setAttribute("aria-sort", descending ? "descending" : "ascending");
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var order = compare(key(a, column), key(b, column), numeric);
        if (order === 0) order = a.getAttribute("data-order") - b.getAttribute("data-order");
        else if (descending) order = -order;
        return order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
  function applyFilter() {
    var words = filter.value.toLowerCase().split(/\\s+/).filter(Boolean);
    var shown = 0;
    Array.prototype.forEach.call(body.rows, function (row) {
      var text = row.textContent.toLowerCase();
      var match = words.every(function (w) { return text.indexOf(w) >= 0; });
      row.hidden = !match;
      if (match) shown++;
    });
    count.textContent = shown + " of " + total + " images shown";
  }
  filter.addEventListener("input", applyFilter);
  applyFilter();
})();
"""

COLUMNS = [
    # header, sort type, cell class
    ("Status", "number", "status"),
    ("Subject", "text", ""),
    ("Session", "text", ""),
    ("Contrast", "text", ""),
    ("Slices", "number", "num"),
    ("Confidence", "number", "num"),
    ("Time (s)", "number", "num"),
    ("QC picture", "text", ""),
    ("Reason", "text", "reason"),
    ("Image", "text", "source"),
]


def thumbnail(png, width):
    """A JPEG data URI of the picture scaled to width pixels, or None."""
    try:
        with PILImage.open(png) as picture:
            picture = picture.convert("RGB")
            height = max(1, round(picture.height * width / picture.width))
            picture = picture.resize((width, height), PILImage.LANCZOS)
            buffer = io.BytesIO()
            picture.save(buffer, "JPEG", quality=85)
    except (OSError, ValueError):
        return None
    return "data:image/jpeg;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def image_row(entry, out_dir):
    """What the report shows for one image, from its sidecar or failure record."""
    row = dict(entry, slices=None, confidence=None, seconds=None, reason="", version=None)
    record = read_json(entry["sidecar"])
    failure = read_json(entry["failure"])
    if record:
        low = bool(record.get("LowConfidence"))
        row.update(
            status="low confidence" if low else "ok",
            slices=record.get("Slices"),
            confidence=record.get("Confidence"),
            seconds=record.get("Timings", {}).get("WallSeconds"),
            version=(record.get("GeneratedBy") or [{}])[0].get("Version"),
        )
        if low:
            row["reason"] = (f"a positive response on only {record.get('PositiveSlices')} of {record.get('Slices')}"
                             " slices: the model may not suit this image")
    elif failure:
        row.update(status="failed", reason=failure.get("Reason", ""),
                   seconds=failure.get("Timings", {}).get("WallSeconds"))
    else:
        log = os.path.relpath(entry["log"], out_dir)
        row.update(status="not done", reason=f"no result yet: the job did not finish (log: {log})")
    return row


def _cell(text, sort=None, cls=""):
    attributes = f' class="{cls}"' if cls else ""
    if sort is not None:
        attributes += f' data-sort="{html.escape(str(sort))}"'
    return f"<td{attributes}>{html.escape(str(text))}</td>"


def _number(value, text):
    """A numeric cell sorted by value; empty (sorted last) without one."""
    return _cell("", "", "num") if value is None else _cell(text.format(value), value, "num")


def _row_html(row, order, out_dir, width):
    rank, colour = STATUSES[row["status"]]
    confidence = None if row["confidence"] is None else 100 * row["confidence"]
    cells = [
        f'<td class="status" data-sort="{rank}" style="color:{colour}">{html.escape(row["status"])}</td>',
        _cell(row["subject"]),
        _cell(row["session"]),
        _cell(row["suffix"]),
        _number(row["slices"], "{}"),
        _number(confidence, "{:.1f} %"),
        _number(row["seconds"], "{:.2f}"),
    ]
    uri = thumbnail(row["qc"], width) if row["status"] in ("ok", "low confidence") else None
    if uri:
        link = urllib.parse.quote(os.path.relpath(row["qc"], out_dir).replace(os.sep, "/"))
        cells.append(f'<td><a href="{link}" target="_blank" title="open the full-size picture">'
                     f'<img class="thumb" src="{uri}" width="{width}" alt="QC picture of {html.escape(row["source"])}">'
                     f"</a></td>")
    else:
        cells.append("<td></td>")
    cells += [_cell(row["reason"], cls="reason"), _cell(row["source"], cls="source")]
    return f'<tr data-order="{order}" data-status="{html.escape(row["status"])}">' + "".join(cells) + "</tr>"


def _count(n, noun):
    return f"{n} {noun}" + ("" if n == 1 else "s")


def summary(rows, skipped):
    counts = [f"{sum(r['status'] == s for r in rows)} {s}" for s in STATUSES]
    return f"{_count(len(rows), 'image')}: " + ", ".join(counts) + f"; {_count(len(skipped), 'file')} skipped"


def build(entries, skipped, out_html, dataset, width=320):
    """Writes the report of the images described by entries (Study.report_rows)
    and the skipped files (objects with rel and reason) to out_html."""
    out_dir = os.path.dirname(os.path.abspath(out_html))
    rows = [image_row(entry, out_dir) for entry in entries]
    rows.sort(key=lambda r: (STATUSES[r["status"]][0],
                             r["confidence"] if r["confidence"] is not None else 0,
                             r["source"]))
    versions = sorted({r["version"] for r in rows if r["version"]})
    generated = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M")
    header = "".join(f'<th data-type="{kind}">{html.escape(title)}</th>' for title, kind, _ in COLUMNS)
    body = "\n".join(_row_html(row, i, out_dir, width) for i, row in enumerate(rows))
    skipped_rows = "\n".join(f"<tr>{_cell(s.rel)}{_cell(s.reason)}</tr>" for s in skipped)
    page = f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zevra study report</title>
<link rel="icon" href="data:,">
<style>{STYLE}</style>
</head>
<body>
<h1>Spinal cord centerlines</h1>
<p class="meta">Dataset {html.escape(dataset)}</p>
<p class="meta" id="summary">{html.escape(summary(rows, skipped))}</p>
<p class="meta">Generated {generated} from the results of zevra_detect {html.escape(", ".join(versions) or "(none yet)")}.
Failed and low-confidence images come first; click a column to sort, a picture to open it full size.</p>
<div class="controls"><label>Filter <input id="filter" type="search" placeholder="subject, contrast, status, words of the reason"></label><span id="count"></span></div>
<table id="images">
<thead><tr>{header}</tr></thead>
<tbody>
{body}
</tbody>
</table>
<h2>Skipped files</h2>
<table id="skipped">
<thead><tr><th>File</th><th>Reason</th></tr></thead>
<tbody>
{skipped_rows}
</tbody>
</table>
<script>{SCRIPT}</script>
</body>
</html>
"""
    write_atomic(out_html, page)
    return rows
