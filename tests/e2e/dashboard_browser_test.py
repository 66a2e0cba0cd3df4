#!/usr/bin/python3
"""The receiver's dashboard in a real browser.

Fills a receiver with what two real agents upload from a small corpus (two
people, three models, one model without a price, sessions inside and outside
the default 30-day range), then drives headless Chromium through Selenium:
a wrong viewer key is refused, the right one opens the page, the charts are
drawn, the machines table shows the expected totals, and a wider date range
changes them. Writes a screenshot to the build directory.

Environment: CORVANE_AGENT_BIN, CORVANE_RECEIVER_BIN, CORVANE_BINARY_DIR.
"""

import base64
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

from selenium import webdriver
from selenium.common.exceptions import JavascriptException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

AGENT = os.environ["CORVANE_AGENT_BIN"]
RECEIVER = os.environ["CORVANE_RECEIVER_BIN"]
OUT_DIR = os.environ.get("CORVANE_BINARY_DIR", ".")
VIEWER_KEY = "viewer-" + uuid.uuid4().hex
PEOPLE = {
    "alice@example.com": ("alice-laptop", "agent-a-" + uuid.uuid4().hex),
    "bob@example.com": ("bob-desktop", "agent-b-" + uuid.uuid4().hex),
}
# USD per million tokens: input, output, 5-minute cache write, cache read.
PRICES = {
    "claude-haiku-4-5-20251001": (1, 5, 1.25, 0.1),
    "claude-sonnet-4-5-20250929": (3, 15, 3.75, 0.3),
    "claude-opus-4-5-20251101": (5, 25, 6.25, 0.5),
}
UNPRICED = "claude-experimental-9"
TODAY = datetime.datetime.now(datetime.timezone.utc).replace(hour=12, minute=0, second=0,
                                                             microsecond=0)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.000Z")


class Corpus:
    """Claude Code transcripts, and what the dashboard should make of them."""

    def __init__(self, root):
        self.root = root
        self.turns = {}  # (person, in default range) -> turns
        self.cost = {}   # (person, in default range) -> USD
        self.unpriced_tokens = 0

    def session(self, person, project, days_ago, turns, entrypoint="cli"):
        """turns: (model, input, output, cache_write, cache_read, tool error or None)."""
        sid = str(uuid.uuid4())
        folder = os.path.join(self.root[person], "projects", project.replace("/", "-"))
        os.makedirs(folder, exist_ok=True)
        t = TODAY - datetime.timedelta(days=days_ago)
        recent = days_ago < 30
        lines = []
        parent = None

        def line(kind, message, extra=None):
            nonlocal parent, t
            t += datetime.timedelta(seconds=40)
            u = str(uuid.uuid4())
            entry = {"parentUuid": parent, "isSidechain": False, "userType": "external",
                     "cwd": project, "sessionId": sid, "version": "2.0.1", "gitBranch": "main",
                     "type": kind, "message": message, "uuid": u, "timestamp": iso(t),
                     "entrypoint": entrypoint}
            entry.update(extra or {})
            parent = u
            lines.append(json.dumps(entry))

        line("user", {"role": "user", "content": "please help"})
        for model, inp, out, cw, cr, tool_error in turns:
            mid = "msg_" + uuid.uuid4().hex[:20]
            content = [{"type": "text", "text": "working on it"}]
            tool_id = None
            if tool_error is not None:
                tool_id = "toolu_" + uuid.uuid4().hex[:20]
                content.append({"type": "tool_use", "id": tool_id, "name": "Bash",
                                "input": {"command": "make"}})
            usage = {"input_tokens": inp, "output_tokens": out, "cache_creation_input_tokens": cw,
                     "cache_read_input_tokens": cr,
                     "cache_creation": {"ephemeral_5m_input_tokens": cw,
                                        "ephemeral_1h_input_tokens": 0},
                     "service_tier": "standard"}
            line("assistant", {"model": model, "id": mid, "type": "message", "role": "assistant",
                               "content": content,
                               "stop_reason": "tool_use" if tool_id else "end_turn",
                               "stop_sequence": None, "usage": usage},
                 {"requestId": "req_" + uuid.uuid4().hex[:20]})
            if tool_id:
                line("user", {"role": "user", "content": [
                    {"tool_use_id": tool_id, "type": "tool_result", "content": "done",
                     "is_error": tool_error}]})
            key = (person, recent)
            self.turns[key] = self.turns.get(key, 0) + 1
            if model in PRICES:
                p = PRICES[model]
                usd = (inp * p[0] + out * p[1] + cw * p[2] + cr * p[3]) / 1e6
                self.cost[key] = self.cost.get(key, 0) + usd
            elif recent:
                self.unpriced_tokens += inp + out + cw + cr
        path = os.path.join(folder, sid + ".jsonl")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        old = time.time() - 86400 * (days_ago + 1)
        os.utime(path, (old, old))


def write_private(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def write_cron_runs(home, runs):
    """runs: (job name, days ago, exit code), as corvane-cron records them."""
    os.makedirs(os.path.join(home, ".corvane"), mode=0o700, exist_ok=True)
    with open(os.path.join(home, ".corvane", "cron-runs.jsonl"), "w") as f:
        for job, days_ago, code in runs:
            start = TODAY - datetime.timedelta(days=days_ago, hours=6)
            f.write(json.dumps({"run_uid": uuid.uuid4().hex, "job_name": job, "cwd": "/srv/infra",
                                "started_at": iso(start),
                                "ended_at": iso(start + datetime.timedelta(minutes=3)),
                                "exit_code": code}) + "\n")


def run_agent(args, home, hostname):
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "CORVANE_TEST_NO_BACKOFF": "1"}
    command = [AGENT] + args
    # As root, each person's agent runs under a host name of its own, as on
    # their own workstation.
    if os.geteuid() == 0 and shutil.which("unshare"):
        command = ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"',
                   hostname] + command
    r = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "agent %s failed: %s %s" % (args[0], r.stdout, r.stderr))
    return r.stdout


def http_status(url, headers):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def basic(key):
    return {"Authorization": "Basic " + base64.b64encode((":" + key).encode()).decode()}


def machine_rows(driver):
    rows = {}
    for tr in driver.find_elements(By.CSS_SELECTOR, "#machines-table tbody tr"):
        cells = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
        if len(cells) >= 10:
            rows[cells[1]] = cells  # by person
    return rows


def wait_loaded(driver, after):
    """Waits for the page to have drawn a report newer than `after`."""
    def loaded(d):
        # The login's redirect may swap the document between two calls.
        return int(d.execute_script("return document.body && document.body.dataset.loaded || 0"))

    WebDriverWait(driver, 20, ignored_exceptions=(StaleElementReferenceException,
                                                  JavascriptException)).until(
        lambda d: loaded(d) > after)
    return loaded(driver)


def main():
    work = tempfile.mkdtemp(prefix="dashboard-test-")
    receiver = None
    driver = None
    try:
        roots = {person: os.path.join(work, person.split("@")[0], "claude") for person in PEOPLE}
        corpus = Corpus(roots)
        haiku, sonnet, opus = list(PRICES)
        corpus.session("alice@example.com", "/home/alice/src/payments", 2,
                       [(sonnet, 1200, 3400, 20000, 150000, False),
                        (sonnet, 800, 2500, 5000, 170000, True),
                        (haiku, 300, 900, 0, 40000, None)])
        corpus.session("alice@example.com", "/home/alice/src/web", 9,
                       [(opus, 2000, 8000, 30000, 220000, False), (opus, 500, 4000, 0, 250000, None)])
        corpus.session("alice@example.com", "/home/alice/src/web", 45,
                       [(opus, 9000, 20000, 90000, 400000, None)])
        corpus.session("bob@example.com", "/home/bob/infra", 1,
                       [(haiku, 400, 1500, 8000, 60000, False), (haiku, 100, 700, 0, 70000, True),
                        (UNPRICED, 50, 150, 0, 0, None)])
        corpus.session("bob@example.com", "/home/bob/infra", 16,
                       [(sonnet, 3000, 6000, 40000, 90000, False)], entrypoint="sdk-cli")
        corpus.session("bob@example.com", "/home/bob/infra", 50,
                       [(sonnet, 1000, 1000, 0, 0, None)])

        keys = os.path.join(work, "keys.txt")
        write_private(keys, "".join("%s\t%s\n" % (key, person)
                                    for person, (_, key) in PEOPLE.items()))
        viewers = os.path.join(work, "viewers.txt")
        write_private(viewers, VIEWER_KEY + "\tteam-lead\n")
        out_path = os.path.join(work, "receiver.out")
        receiver = subprocess.Popen(
            [RECEIVER, "--listen", "127.0.0.1:0", "--db", os.path.join(work, "r.db"),
             "--keys-file", keys, "--viewer-key-file", viewers],
            stdout=open(out_path, "w"), stderr=subprocess.STDOUT)
        url = ""
        for _ in range(100):
            with open(out_path) as f:
                url = f.readline().strip()
            if url.startswith("http"):
                break
            time.sleep(0.1)
        check(url.startswith("http://127.0.0.1:"), "the receiver did not start")

        for person, (hostname, key) in PEOPLE.items():
            home = os.path.join(work, person.split("@")[0], "home")
            os.makedirs(home)
            run_agent(["enroll", "--key", key, "--endpoint", url, "--claude-dir", roots[person]],
                      home, hostname)
            if person.startswith("bob"):
                write_cron_runs(home, [("nightly-review", 3, 0), ("nightly-review", 2, 1),
                                       ("nightly-review", 1, 0), ("dependency-audit", 4, 0)])
            summary = run_agent(["once", "--quiet-period", "0"], home, hostname)
            check("rejected=0" in summary and "accepted=0 " not in summary, summary)

        # The API: agents' keys and wrong keys are refused, the viewer's key is not,
        # and a viewer's key cannot ingest.
        report = url + "/api/v1/report"
        check(http_status(report, {}) == 401, "no key opens the API")
        check(http_status(report, basic("wrong-" + VIEWER_KEY)) == 401, "a wrong key opens the API")
        check(http_status(report, basic(PEOPLE["bob@example.com"][1])) == 401,
              "an agent's key opens the API")
        check(http_status(report, basic(VIEWER_KEY)) == 200, "the viewer key does not open the API")
        ingest = urllib.request.Request(url + "/api/v1/ingest", data=b"{}", method="POST",
                                        headers={"Authorization": "Bearer " + VIEWER_KEY})
        try:
            urllib.request.urlopen(ingest, timeout=10)
            fail("a viewer key could ingest")
        except urllib.error.HTTPError as e:
            check(e.code == 401, "ingest with a viewer key answered %d" % e.code)

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1366,1850", "--hide-scrollbars", "--force-device-scale-factor=1"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_page_load_timeout(30)

        def log_in(key):
            """Submits the login form and waits for the next page to replace it."""
            field = driver.find_element(By.ID, "key")
            field.send_keys(key)
            driver.find_element(By.ID, "login").click()
            WebDriverWait(driver, 10).until(expected_conditions.staleness_of(field))
            WebDriverWait(driver, 10).until(
                lambda d: d.execute_script("return document.readyState") == "complete")

        # A wrong viewer key is refused: the login form comes back with an error.
        driver.get(url + "/")
        log_in("not-the-" + VIEWER_KEY)
        check(driver.find_elements(By.ID, "login-error"), "no error for a wrong key")
        check(not driver.find_elements(By.ID, "cost-chart"), "a wrong key opened the dashboard")
        # So is an agent's key.
        log_in(PEOPLE["alice@example.com"][1])
        check(driver.find_elements(By.ID, "login-error"), "no error for an agent's key")
        check(not driver.find_elements(By.ID, "cost-chart"), "an agent's key opened the dashboard")

        log_in(VIEWER_KEY)
        loaded = wait_loaded(driver, 0)

        # The charts are drawn: datasets for each model and pixels on the canvas.
        for chart in ("cost-chart", "tokens-chart"):
            datasets = driver.execute_script(
                "const c = Chart.getChart(arguments[0]); return c ? c.data.datasets.length : -1;",
                chart)
            check(datasets == 4, "%s has %s datasets, not 4" % (chart, datasets))
            painted = driver.execute_script("""
                const c = document.getElementById(arguments[0]);
                const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                let n = 0;
                for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
                return [c.width, c.height, n];""", chart)
            check(painted[0] > 200 and painted[1] > 100 and painted[2] > 1000,
                  "%s is empty: %s" % (chart, painted))

        def expect_machines(recent_only):
            rows = machine_rows(driver)
            for person, (hostname, _) in PEOPLE.items():
                check(person in rows, "no machine row for %s: %s" % (person, rows))
                cells = rows[person]
                turns = corpus.turns.get((person, True), 0)
                cost = corpus.cost.get((person, True), 0)
                if not recent_only:
                    turns += corpus.turns.get((person, False), 0)
                    cost += corpus.cost.get((person, False), 0)
                check(cells[7] == str(turns),
                      "%s: %s turns shown, %d expected" % (person, cells[7], turns))
                check(cells[9] == "$%.2f" % cost,
                      "%s: cost %s shown, $%.2f expected" % (person, cells[9], cost))
                if os.geteuid() == 0 and shutil.which("unshare"):
                    check(cells[0] == hostname, "%s: host %s" % (person, cells[0]))

        expect_machines(True)
        unpriced = driver.find_element(By.ID, "unpriced").text
        check(str(corpus.unpriced_tokens) in unpriced and UNPRICED in unpriced,
              "the unpriced tokens are not shown: %r" % unpriced)
        check("estimates at list prices" in driver.find_element(By.ID, "notice").text,
              "the page does not say that costs are estimates")
        cron = {}
        for tr in driver.find_elements(By.CSS_SELECTOR, "#cron-table tbody tr"):
            cells = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            cron[cells[0]] = cells
        check(cron.get("nightly-review", [])[1:3] == ["3", "1"],
              "cron runs of nightly-review: %s" % cron)
        sources = [tr.text for tr in driver.find_elements(By.CSS_SELECTOR, "#sources-table tbody tr")]
        check(any(row.startswith("scheduled 1") for row in sources), "sources: %s" % sources)

        # The screenshot, of the default view (before the range changes).
        shot = os.path.join(OUT_DIR, "dashboard-screenshot.png")
        driver.save_screenshot(shot)
        print("screenshot: " + shot)

        # A wider range takes in the older sessions.
        # (A date picker's typing order depends on the locale; set the value.)
        start = (TODAY - datetime.timedelta(days=89)).strftime("%Y-%m-%d")
        driver.execute_script("document.getElementById('from').value = arguments[0]", start)
        driver.find_element(By.ID, "apply").click()
        loaded = wait_loaded(driver, loaded)
        expect_machines(False)
        check(("from=" + start) in driver.current_url, "the range is not in the URL")
        driver.quit()
        driver = None
        receiver.send_signal(signal.SIGTERM)
        code = receiver.wait(timeout=30)
        receiver = None
        if code != 0:
            with open(out_path) as f:
                fail("the receiver exited with %d:\n%s" % (code, f.read()[-4000:]))
        print("dashboard browser test passed")
    finally:
        if driver is not None:
            driver.quit()
        if receiver is not None:
            receiver.send_signal(signal.SIGTERM)
            try:
                receiver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                receiver.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
