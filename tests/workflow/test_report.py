"""The study report's page, read back with an HTML parser."""
import base64
import io
import os
from html.parser import HTMLParser

import pytest
from PIL import Image as PILImage

from zevra_study import report
from zevra_study.bids import Skipped
from zevra_study.files import write_json


class Page(HTMLParser):
    """Rows of the two tables (cell texts), images, links and every URL."""

    def __init__(self, text):
        super().__init__()
        self.tables, self.images, self.links, self.urls = {}, [], [], []
        self._table = self._row = None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table":
            self._table = self.tables.setdefault(a.get("id"), [])
        elif tag == "tr":
            self._row = {"attrs": a, "cells": [], "header": False}
        elif tag in ("td", "th") and self._row is not None:
            self._row["cells"].append("")
            self._row["header"] |= tag == "th"
        elif tag == "img":
            self.images.append(a)
        elif tag == "a":
            self.links.append(a["href"])
        for key in ("src", "href"):
            if key in a:
                self.urls.append(a[key])

    def handle_endtag(self, tag):
        if tag == "tr" and self._row is not None:
            self._table.append(self._row)
            self._row = None

    def handle_data(self, data):
        if self._row is not None and self._row["cells"]:
            self._row["cells"][-1] += data

    def body_rows(self, table):
        return [r for r in self.tables[table] if not r["header"]]


def entry(out, name, subject, session="", suffix="T2w"):
    prefix = os.path.join(out, f"sub-{subject}", "anat", name)
    return {"source": f"sub-{subject}/anat/{name}.nii.gz", "subject": subject, "session": session, "suffix": suffix,
            "sidecar": prefix + "_label-centerline_mask.json", "qc": prefix + "_qc.png",
            "failure": os.path.join(out, "logs", name + "_failure.json"),
            "log": os.path.join(out, "logs", name + "_detect.log")}


def done(e, slices, positive, seconds, size=(640, 300)):
    write_json(e["sidecar"], {"GeneratedBy": [{"Name": "zevra_detect", "Version": "1.0.0"}], "Slices": slices,
                              "PositiveSlices": positive, "Confidence": positive / slices,
                              "LowConfidence": positive / slices < 0.5, "Timings": {"WallSeconds": seconds}})
    PILImage.new("RGB", size, (200, 30, 30)).save(e["qc"])


@pytest.fixture
def page(tmp_path):
    out = str(tmp_path / "derivatives" / "zevra")
    entries = [entry(out, f"sub-{s}_T2w", s) for s in ("01", "02", "03", "04", "05")]
    done(entries[0], 20, 20, 1.5)
    done(entries[1], 20, 4, 2.5)  # low confidence
    write_json(entries[2]["failure"], {"Status": "failed", "Reason": "Error: <b>broken</b> & gone",
                                       "Timings": {"WallSeconds": 0.2}})
    done(entries[4], 30, 29, 0.5)
    # entries[3] never finished
    skipped = [Skipped("sub-09/anat/x.nii.gz", "the name does not follow BIDS")]
    path = os.path.join(out, "report.html")
    report.build(entries, skipped, path, "/data/study", width=160)
    return Page(open(path).read()), out


def column(rows, title):
    index = [t for t, _, _ in report.COLUMNS].index(title)
    return [r["cells"][index] for r in rows]


def test_images_to_look_at_come_first_with_their_reason(page):
    parsed, _ = page
    rows = parsed.body_rows("images")
    assert column(rows, "Status") == ["failed", "not done", "low confidence", "ok", "ok"]
    # then by confidence, lowest first
    assert column(rows, "Subject") == ["03", "04", "02", "05", "01"]
    reasons = column(rows, "Reason")
    assert reasons[0] == "Error: <b>broken</b> & gone", "the reason is shown as text, not markup"
    assert reasons[1] == "no result yet: the job did not finish (log: logs/sub-04_T2w_detect.log)"
    assert reasons[2] == "a positive response on only 4 of 20 slices: the model may not suit this image"
    assert column(rows, "Confidence") == ["", "", "20.0 %", "96.7 %", "100.0 %"]
    assert column(rows, "Slices") == ["", "", "20", "30", "20"]
    assert column(rows, "Time (s)") == ["0.20", "", "2.50", "0.50", "1.50"]


def test_thumbnails_are_embedded_and_open_the_full_picture(page):
    parsed, out = page
    thumbs = [i for i in parsed.images if i.get("class") == "thumb"]
    assert len(thumbs) == 3
    for thumb in thumbs:
        assert thumb["src"].startswith("data:image/jpeg;base64,")
        picture = PILImage.open(io.BytesIO(base64.b64decode(thumb["src"].split(",", 1)[1])))
        assert picture.size == (160, 75)
    assert sorted(parsed.links) == ["sub-01/anat/sub-01_T2w_qc.png", "sub-02/anat/sub-02_T2w_qc.png",
                                    "sub-05/anat/sub-05_T2w_qc.png"]
    for link in parsed.links:
        assert os.path.isfile(os.path.join(out, link))


def test_the_page_needs_nothing_from_elsewhere(page):
    parsed, _ = page
    for url in parsed.urls:
        assert url.startswith("data:") or not (":" in url or url.startswith("/")), url


def test_skipped_files_are_listed_with_the_reason(page):
    parsed, _ = page
    rows = [r["cells"] for r in parsed.body_rows("skipped")]
    assert rows == [["sub-09/anat/x.nii.gz", "the name does not follow BIDS"]]


def test_the_summary_counts_every_status(page):
    text = open(os.path.join(page[1], "report.html")).read()
    assert "5 images: 1 failed, 1 not done, 1 low confidence, 2 ok; 1 file skipped" in text
