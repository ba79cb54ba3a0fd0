"""The built documentation site, opened as a reader opens it: served over HTTP on loopback and
driven in a headless Chromium (Debian's chromium and chromium-driver, through selenium).

VANZEL_DOCS_SITE names the built html folder; without it the module skips (the docs session
builds the site and runs this module against it). With it, a missing browser, driver or selenium
fails the run: a site that was never opened must not pass.
"""

import functools
import http.server
import os
import subprocess
import threading
import urllib.error
import urllib.request
from collections import deque
from pathlib import Path
from urllib.parse import unquote, urlsplit, urlunsplit

import pytest

SITE = os.environ.get("VANZEL_DOCS_SITE")
if not SITE:
    pytest.skip(
        "the documentation site is built and tested by the docs session (set VANZEL_DOCS_SITE to its html folder)",
        allow_module_level=True,
    )

from selenium import webdriver  # noqa: E402  (needed only once the site is there)
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = "/usr/bin/chromium"  # Debian's chromium
CHROMEDRIVER = "/usr/bin/chromedriver"  # Debian's chromium-driver
WAIT = 30  # seconds for any one page, element or search to appear
PAGE_LOAD_TIMEOUT = 60
HTTP_TIMEOUT = 10
MAX_PAGES = 300  # the site has a few dozen pages; a crawl past this is a loop
WINDOW = (1280, 900)  # wide enough for the theme to show its navigation sidebar


# ---- the site on loopback ----------------------------------------------------------------------


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


class ServedSite:
    def __init__(self, root):
        handler = functools.partial(QuietHandler, directory=str(root))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        host, port = self.server.server_address[:2]
        self.origin = f"http://{host}:{port}"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    def url(self, page):
        return f"{self.origin}/{page}"

    def path_of(self, url):
        """The page's path inside the site ("reference/python.html"), None for another origin."""
        parts = urlsplit(url)
        if f"{parts.scheme}://{parts.netloc}" != self.origin:
            return None
        return unquote(parts.path).lstrip("/")

    def status(self, url):
        request = urllib.request.Request(url, method="HEAD")
        try:
            with urllib.request.urlopen(request, timeout=HTTP_TIMEOUT) as response:
                return response.status
        except urllib.error.HTTPError as error:
            return error.code

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


@pytest.fixture(scope="module")
def site():
    root = Path(SITE)
    assert (root / "index.html").is_file(), f"VANZEL_DOCS_SITE={SITE} has no index.html: is the site built?"
    served = ServedSite(root)
    yield served
    served.close()


# ---- the browser -------------------------------------------------------------------------------


def dying_with_parent(folder, name, program):
    """A launcher of `program` that the kernel kills when the process that started it ends, so
    that no driver or browser outlives a run that was itself killed."""
    launcher = folder / name
    launcher.write_text(f'#!/bin/sh\nexec setpriv --pdeathsig KILL -- {program} "$@"\n')
    launcher.chmod(0o755)
    return str(launcher)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if missing:
        pytest.fail(
            f"{' and '.join(missing)} missing: the docs session installs Debian's chromium and "
            "chromium-driver (apt-get install chromium chromium-driver)"
        )
    folder = tmp_path_factory.mktemp("chromium")
    options = webdriver.ChromeOptions()
    options.binary_location = dying_with_parent(folder, "chromium", CHROMIUM)
    for argument in (
        "--headless=new",
        "--no-sandbox",  # CI runs as root
        "--disable-dev-shm-usage",
        f"--window-size={WINDOW[0]},{WINDOW[1]}",
        f"--user-data-dir={folder / 'profile'}",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--lang=en-US",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver is named, so selenium looks nothing up and downloads nothing.
    service = Service(
        executable_path=dying_with_parent(folder, "chromedriver", CHROMEDRIVER), log_output=subprocess.DEVNULL
    )
    driver = webdriver.Chrome(service=service, options=options)
    try:
        driver.set_page_load_timeout(PAGE_LOAD_TIMEOUT)
        driver.set_script_timeout(WAIT)
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def driver(browser):
    """The browser, with the console messages of earlier tests read away."""
    browser.get_log("browser")
    return browser


def console_errors(driver, site):
    """The console's errors (level SEVERE) since the last read, as the browser reported them.
    The browser's own guess at /favicon.ico, made for a page that names no icon, is no page's
    fault and is left out."""
    favicon = site.url("favicon.ico") + " "
    return [
        entry["message"]
        for entry in driver.get_log("browser")
        if entry["level"] == "SEVERE" and not entry["message"].startswith(favicon)
    ]


def wait_for(driver, condition, what):
    try:
        return WebDriverWait(driver, WAIT, poll_frequency=0.1).until(condition)
    except TimeoutException:
        pass
    pytest.fail(f"{what} did not happen within {WAIT} s (at {driver.current_url})")


def open_page(driver, url):
    driver.get(url)
    wait_for(driver, lambda d: d.execute_script("return document.readyState") == "complete", f"loading {url}")


def wait_for_page(driver, site, page):
    wait_for(driver, lambda d: site.path_of(d.current_url) == page, f"arriving at {page}")
    wait_for(driver, lambda d: d.execute_script("return document.readyState") == "complete", f"loading {page}")


def targeted_id(driver):
    """The id of the element that the address's #fragment selects, None if none does."""
    return driver.execute_script("const e = document.querySelector(':target'); return e ? e.id : null;")


def settled_in_view(element):
    """A wait's condition: the element's top edge is in the window and stays put between two
    polls (the theme scrolls smoothly, over several frames)."""
    last = []

    def condition(driver):
        top, height = driver.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return [r.top, window.innerHeight];", element
        )
        settled = bool(last) and last[-1] == top
        last.append(top)
        return settled and 0 <= top < height

    return condition


def visible_links(driver, text):
    links = driver.find_elements(By.XPATH, f"//a[contains(normalize-space(.), '{text}')]")
    return [a for a in links if a.is_displayed()]


def no_errors_on(pages_and_errors):
    return "\n".join(f"{page}: {message}" for page, message in pages_and_errors)


# ---- the reader's paths through the site -------------------------------------------------------


def test_start_page_shows_the_project(site, driver, screenshot):
    open_page(driver, site.url("index.html"))
    assert "vanzel_plugin_sdk" in driver.title
    headings = [h.text for h in driver.find_elements(By.TAG_NAME, "h1") if h.is_displayed()]
    assert len(headings) == 1 and headings[0].strip(), f"the start page's headings: {headings}"
    screenshot(driver, "start-page")
    assert console_errors(driver, site) == []


REFERENCES = [
    # link text on the start page, the page it leads to, how the entry is found, what it shows
    pytest.param(
        "Python API", "reference/python.html", "//*[@id='vanzel_plugin_sdk.PollOutcome']", "PollOutcome", id="python"
    ),
    pytest.param(
        "C++ API",
        "reference/cpp.html",
        "//dt[@id][contains(., 'borrow_poll_outcome')]",
        "borrow_poll_outcome",
        id="cpp",
    ),
]


@pytest.mark.parametrize("link_text, page, entry_xpath, name", REFERENCES)
def test_navigation_leads_to_the_reference_entry(site, driver, screenshot, link_text, page, entry_xpath, name):
    open_page(driver, site.url("index.html"))
    links = visible_links(driver, link_text)
    leading = [a for a in links if site.path_of(a.get_attribute("href")) == page]
    assert leading, f"no visible link '{link_text}' to {page} on the start page; with that text: " + repr(
        [a.get_attribute("href") for a in links]
    )
    leading[0].click()
    wait_for_page(driver, site, page)

    entry = wait_for(
        driver, lambda d: d.find_elements(By.XPATH, entry_xpath), f"the entry of {name} appearing on {page}"
    )[0]
    assert entry.tag_name == "dt"  # a described object's signature
    assert name in entry.text
    anchor = entry.get_attribute("id")
    assert name in anchor and "vanzel_plugin_sdk" in anchor, anchor
    errors = [(page, m) for m in console_errors(driver, site)]

    # Its anchor is where a link to the entry lands, and the reader sees it there.
    open_page(driver, f"{site.url(page)}#{anchor}")
    assert targeted_id(driver) == anchor
    entry = driver.find_element(By.ID, anchor)
    assert entry.is_displayed()
    wait_for(driver, settled_in_view(entry), f"#{anchor} scrolling into view")
    screenshot(driver, f"reference-{name}")
    errors += [(f"{page}#{anchor}", m) for m in console_errors(driver, site)]
    assert errors == [], no_errors_on(errors)


def test_search_finds_the_page_of_dispatch_context(site, driver, screenshot):
    open_page(driver, site.url("index.html"))
    boxes = driver.find_elements(By.CSS_SELECTOR, "form[role='search'] input[name='q']")
    boxes = [b for b in boxes if b.is_displayed()]
    assert boxes, "the start page shows no search box"
    boxes[0].send_keys("DispatchContext", Keys.ENTER)
    wait_for_page(driver, site, "search.html")
    # Sphinx's search writes its summary once it has gone through the index.
    wait_for(
        driver,
        lambda d: any(p.text.strip() for p in d.find_elements(By.CSS_SELECTOR, "#search-results .search-summary")),
        "the search finishing",
    )
    results = driver.find_elements(By.CSS_SELECTOR, "#search-results ul.search li a")
    hrefs = [a.get_attribute("href") for a in results]
    to_reference = [a for a in results if site.path_of(a.get_attribute("href")) == "reference/python.html"]
    assert to_reference, f"no result leads to reference/python.html: {hrefs}"
    screenshot(driver, "search-DispatchContext")
    errors = [("search.html", m) for m in console_errors(driver, site)]

    to_reference[0].click()
    wait_for_page(driver, site, "reference/python.html")
    entry = wait_for(
        driver,
        lambda d: d.find_elements(By.ID, "vanzel_plugin_sdk.DispatchContext"),
        "the entry of DispatchContext appearing",
    )[0]
    assert entry.is_displayed() and "DispatchContext" in entry.text
    errors += [("reference/python.html", m) for m in console_errors(driver, site)]
    assert errors == [], no_errors_on(errors)


# ---- the whole site ----------------------------------------------------------------------------

PAGE_FACTS = """
return {
  links: Array.from(document.querySelectorAll('a[href]'), a => a.href),
  anchors: Array.from(document.querySelectorAll('[id]'), e => e.id)
    .concat(Array.from(document.querySelectorAll('a[name]'), a => a.name)),
};
"""


def is_page(path):
    return path == "" or path.endswith(".html") or path.endswith("/")


def test_every_page_loads_cleanly_and_every_internal_link_lands(site, driver):
    """Crawls every page reachable from the start page: none logs a console error, every link
    inside the site answers 200, and every #fragment names an element of its page."""
    start = site.url("index.html")
    statuses = {}

    def status(url):
        if url not in statuses:
            statuses[url] = site.status(url)
        return statuses[url]

    pending = deque([start])
    queued = {start}
    anchors = {}  # a page's address -> the ids (and <a name>s) on it
    links = []  # (page, link) inside the site
    problems = []
    while pending:
        assert len(anchors) < MAX_PAGES, f"more than {MAX_PAGES} pages reachable: a crawl in a loop?"
        url = pending.popleft()
        if status(url) != 200:
            continue  # reported with the links to it
        open_page(driver, url)
        facts = driver.execute_script(PAGE_FACTS)
        anchors[url] = set(facts["anchors"])
        problems += [f"{site.path_of(url)}: console: {m}" for m in console_errors(driver, site)]
        for href in facts["links"]:
            path = site.path_of(href)
            if path is None:
                continue
            links.append((url, href))
            target = urlunsplit(urlsplit(href)._replace(query="", fragment=""))
            if is_page(path) and target not in queued:
                queued.add(target)
                pending.append(target)

    for page, href in links:
        source = site.path_of(page)
        parts = urlsplit(href)
        answer = status(urlunsplit(parts._replace(fragment="")))
        if answer != 200:
            problems.append(f"{source}: link {href} answers {answer}")
            continue
        fragment = unquote(parts.fragment)
        target = urlunsplit(parts._replace(query="", fragment=""))
        if fragment and target in anchors and fragment not in anchors[target]:
            problems.append(f"{source}: link {href} names no element of {site.path_of(target)}")
    assert problems == [], f"{len(set(problems))} problems:\n" + "\n".join(sorted(set(problems)))
    assert site.url("reference/python.html") in anchors and site.url("reference/cpp.html") in anchors, sorted(anchors)
