"""The study report in a real browser (headless Chromium through Selenium):
it loads without a console error, shows every row and its thumbnails, sorts,
filters, and works on its own when copied elsewhere."""
import os
import shutil
import tempfile

import pytest
from conftest import PROCESSED

pytestmark = pytest.mark.slow

webdriver = pytest.importorskip("selenium.webdriver", reason="python3-selenium is not installed")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
# Where the screenshot of the report is kept for a person to look at.
SCREENSHOT = os.environ.get("ZEVRA_REPORT_SCREENSHOT")


@pytest.fixture(scope="module")
def browser():
    if not CHROMIUM or not DRIVER:
        pytest.skip("chromium and chromium-driver are not installed")
    profile = tempfile.mkdtemp(prefix="zevra-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--no-first-run", f"--user-data-dir={profile}", "--window-size=1400,1600"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def load(driver, path):
    driver.get("file://" + path)
    driver.get_log("browser")  # whatever an earlier page left
    driver.refresh()
    assert driver.execute_script("return document.readyState") == "complete"


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]


def rows(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#images tbody tr")


def visible(driver):
    return [r for r in rows(driver) if r.is_displayed()]


def cells(driver, column):
    index = [h.text.strip() for h in driver.find_elements(By.CSS_SELECTOR, "#images thead th")].index(column)
    return [r.find_elements(By.TAG_NAME, "td")[index] for r in rows(driver)]


def header(driver, title):
    return next(h for h in driver.find_elements(By.CSS_SELECTOR, "#images thead th") if h.text.strip() == title)


def numbers(driver, column):
    return [float(c.get_attribute("data-sort")) for c in cells(driver, column) if c.get_attribute("data-sort")]


def test_the_report_loads_with_every_row_and_thumbnail(browser, local_run):
    load(browser, local_run.path("report.html"))
    assert console_errors(browser) == []
    assert len(rows(browser)) == len(visible(browser)) == PROCESSED
    assert browser.find_element(By.ID, "count").text == f"{PROCESSED} of {PROCESSED} images shown"
    assert [c.text for c in cells(browser, "Status")][:3] == ["failed", "failed", "low confidence"]
    thumbs = browser.find_elements(By.CSS_SELECTOR, "img.thumb")
    assert len(thumbs) == PROCESSED - 2
    assert all(browser.execute_script("return arguments[0].complete && arguments[0].naturalWidth", t) == 320
               for t in thumbs)
    if SCREENSHOT:
        browser.save_screenshot(SCREENSHOT)


def test_columns_sort_both_ways(browser, local_run):
    load(browser, local_run.path("report.html"))
    header(browser, "Confidence").click()
    values = numbers(browser, "Confidence")
    assert values == sorted(values) and len(values) == PROCESSED - 2
    assert [c.text for c in cells(browser, "Confidence")][-2:] == ["", ""], "images without a figure sort last"
    assert header(browser, "Confidence").get_attribute("aria-sort") == "ascending"
    header(browser, "Confidence").click()
    assert numbers(browser, "Confidence") == sorted(values, reverse=True)
    header(browser, "Subject").click()
    subjects = [c.text for c in cells(browser, "Subject")]
    assert subjects == sorted(subjects)
    assert header(browser, "Confidence").get_attribute("aria-sort") is None
    header(browser, "Status").click()
    assert [c.text for c in cells(browser, "Status")][:3] == ["failed", "failed", "low confidence"]
    assert console_errors(browser) == []


@pytest.mark.parametrize("words, expected", [
    ("T1w", 7), ("failed", 2), ("sub-03 t2w", 2), ("orientation", 1), ("nothing-like-this", 0), ("", PROCESSED),
])
def test_the_filter_keeps_the_rows_with_every_word(browser, local_run, words, expected):
    load(browser, local_run.path("report.html"))
    box = browser.find_element(By.ID, "filter")
    box.send_keys(words)
    shown = visible(browser)
    assert len(shown) == expected
    for row in shown:
        assert all(w in row.text.lower() for w in words.lower().split())
    assert browser.find_element(By.ID, "count").text == f"{expected} of {PROCESSED} images shown"


def test_a_copy_of_the_page_alone_works_offline(browser, local_run, tmp_path):
    copy = tmp_path / "elsewhere" / "report.html"
    copy.parent.mkdir()
    shutil.copy(local_run.path("report.html"), copy)
    load(browser, str(copy))
    assert console_errors(browser) == []
    assert len(rows(browser)) == PROCESSED
    thumbs = browser.find_elements(By.CSS_SELECTOR, "img.thumb")
    assert all(browser.execute_script("return arguments[0].naturalWidth", t) > 0 for t in thumbs)
    # nothing was fetched: no resource but the page itself
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0


def test_a_thumbnail_opens_the_full_picture(browser, local_run):
    load(browser, local_run.path("report.html"))
    link = browser.find_elements(By.CSS_SELECTOR, "#images a")[0]
    target = link.get_attribute("href")
    assert target.startswith("file://" + local_run.out) and target.endswith("_qc.png")
    browser.get(target)
    size = browser.execute_script("var i = document.images[0]; return [i.naturalWidth, i.naturalHeight]")
    assert size[0] == 1280 and size[1] > 0
