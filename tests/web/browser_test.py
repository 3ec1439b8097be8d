#!/usr/bin/python3
"""The web page in a real browser: headless Chromium, driven by Selenium, against the real daemon.

Run with Debian's own Python (its Selenium package loads only there):
  /usr/bin/python3 tests/web/browser_test.py --glimra build/glimra --output build/web-test-output
Each view is saved as a screenshot in the output directory.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

GLIMRA = None
OUTPUT = None
FIXTURES = None
WAIT_SECONDS = 30
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PR_SET_PDEATHSIG = 1

ID_PATTERN = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
# How the page names its script, style sheet and icon: relative, with a digest of their contents.
ASSET_PATTERN = re.compile(r'(?:src|href)="([a-z]+\.[0-9a-f]{16}\.[a-z]+)"')
POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
          "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def die_with_parent():
    """Run in the child before exec: a daemon ends with this script, even one killed by a timeout."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Daemon:
    """A `glimra server` on a free loopback port with a storage directory of its own."""

    def __init__(self, web=True):
        self.directory = tempfile.mkdtemp(prefix="glimra-web-daemon-")
        self.port = free_port()
        self.storage = os.path.join(self.directory, "uploads")
        # The default cap (a file that is read supplies it itself): it must take the largest
        # drop the page makes.
        settings = {"port": str(self.port), "bind_address": "127.0.0.1",
                    "storage_path": self.storage, "max_file_size": 18643468,
                    "retention": "24h"}
        if web:
            settings["web"] = True
        config = os.path.join(self.directory, "glimra.json")
        with open(config, "w", encoding="utf-8") as file:
            json.dump(settings, file)
        self.log = open(os.path.join(self.directory, "daemon.log"), "wb")
        self.process = subprocess.Popen([GLIMRA, "server", "-config", config],
                                        stdout=self.log, stderr=self.log, cwd=self.directory,
                                        preexec_fn=die_with_parent)
        self.base = "http://127.0.0.1:%d" % self.port
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        with open(os.path.join(self.directory, "daemon.log"), "rb") as file:
            log = file.read().decode("utf-8", "replace")
        self.remove()
        raise RuntimeError("the daemon did not come up; its output:\n" + log)

    def items(self):
        return sorted(os.listdir(self.storage)) if os.path.isdir(self.storage) else []

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=10)
        if not self.log.closed:
            self.log.close()

    def remove(self):
        self.stop()
        shutil.rmtree(self.directory, ignore_errors=True)


def missing_preconditions():
    """What the browser cases need from the machine and do not find, in words; empty if nothing.

    Selenium talks to chromedriver at http://localhost:PORT, so a machine where localhost does not
    resolve to loopback (no /etc/hosts in a bare root) fails there with a message naming nothing
    of the cause."""
    missing = []
    try:
        addresses = {info[4][0] for info in socket.getaddrinfo("localhost", None)}
        if not addresses & {"127.0.0.1", "::1"}:
            missing.append("localhost resolves to %s, not to loopback" % sorted(addresses))
    except socket.gaierror as error:
        missing.append("localhost does not resolve (%s); is /etc/hosts missing?" % error)
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            missing.append(program + " is not installed (scripts/install-deps.sh installs it)")
            continue
        try:
            version = subprocess.run([program, "--version"], capture_output=True, timeout=30,
                                     check=False)
        except subprocess.TimeoutExpired:
            missing.append(program + " --version gave no answer within 30 s")
            continue
        if version.returncode != 0:
            missing.append("%s --version failed (status %d): %s" % (
                program, version.returncode,
                (version.stderr or version.stdout).decode("utf-8", "replace").strip()))
    return missing


def fetch(url, method="GET"):
    """Status, headers and body of one request, errors included."""
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def run_glimra(arguments, cwd):
    return subprocess.run([GLIMRA] + arguments, cwd=cwd, capture_output=True, timeout=60,
                          check=False)


def program_send(daemon, path, cwd):
    """Sends `path` with the program; returns (id, key text, link)."""
    sent = run_glimra(["send", "-file", path, "-host", daemon.base, "-link"], cwd)
    output = sent.stdout.decode("utf-8", "replace")
    assert sent.returncode == 0, output
    drop_id = re.search(r"^ID:  (\S+)$", output, re.M).group(1)
    key = re.search(r"^KEY: (\S+)$", output, re.M).group(1)
    link = re.search(r"^(http://\S+)$", output, re.M).group(1)
    return drop_id, key, link


class BrowserTest(unittest.TestCase):
    """One browser for all cases; every case starts from a fresh page load."""

    @classmethod
    def setUpClass(cls):
        missing = missing_preconditions()
        if missing:
            raise RuntimeError("the browser cases cannot run here: " + "; ".join(missing))
        # Each resource is given back right after it is made, whatever fails later.
        cls.daemon = Daemon(web=True)
        cls.addClassCleanup(cls.daemon.remove)
        cls.work = tempfile.mkdtemp(prefix="glimra-web-test-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1000,900", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-default-apps", "--lang=en-US"]:
            options.add_argument(argument)
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root.
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {
            "download.default_directory": cls.downloads,
            "download.prompt_for_download": False,
            "safebrowsing.enabled": False,
        })
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        driver_log = os.path.join(cls.work, "chromedriver.log")
        service = Service(executable_path=CHROMEDRIVER, log_path=driver_log)
        try:
            cls.driver = webdriver.Chrome(service=service, options=options)
        except Exception as error:
            service.stop()
            log = "(none)"
            if os.path.exists(driver_log):
                with open(driver_log, "rb") as file:
                    log = file.read().decode("utf-8", "replace")[-4000:]
            raise RuntimeError("the browser did not start: %s\nchromedriver's log:\n%s" %
                               (error, log)) from error
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.set_page_load_timeout(WAIT_SECONDS)
        cls.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                   {"behavior": "allow", "downloadPath": cls.downloads})
        cls.requests = []  # Every request the browser's pages sent, from the performance log.
        cls.keys = []      # Every key text the cases used.

    def tearDown(self):
        self.collect_requests()

    # ---- helpers ----

    def collect_requests(self):
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                self.requests.append(message["params"]["request"])

    def wait_for(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT_SECONDS).until(condition)
        except TimeoutException:
            self.screenshot("timeout-" + re.sub(r"\W+", "-", what))
            self.fail("timed out waiting for " + what + "; page says: " +
                      self.driver.find_element(By.TAG_NAME, "body").text)

    def visible(self, element_id):
        return self.wait_for(expected_conditions.visibility_of_element_located((By.ID, element_id)),
                             element_id)

    def screenshot(self, name, width=1000, height=900):
        self.driver.set_window_size(width, height)
        os.makedirs(OUTPUT, exist_ok=True)
        self.driver.save_screenshot(os.path.join(OUTPUT, name + ".png"))
        self.driver.set_window_size(1000, 900)

    def load(self, url):
        # A fresh document even when only the fragment differs from the page shown.
        self.driver.get("about:blank")
        self.driver.get(url)

    def write_file(self, name, size, seed):
        path = os.path.join(self.work, "sources", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # A seeded pattern of 64 KiB, repeated: quick to make even for the largest file.
        pattern = bytes((seed * 7919 + i * 31 + (i >> 8)) % 256 for i in range(65536))
        data = (pattern * (size // len(pattern) + 1))[:size]
        with open(path, "wb") as file:
            file.write(data)
        return path, data

    def wait_for_download(self, name):
        path = os.path.join(self.downloads, name)
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
                with open(path, "rb") as file:
                    return file.read()
            time.sleep(0.1)
        self.fail("no download named %r; the directory holds %r" %
                  (name, os.listdir(self.downloads)))

    def browser_send(self, path):
        """Sends `path` from the page; returns (id, key text, link, command)."""
        self.load(self.daemon.base + "/")
        self.driver.find_element(By.ID, "file-input").send_keys(path)
        button = self.driver.find_element(By.ID, "send-button")
        self.assertTrue(button.is_enabled())
        button.click()
        self.visible("send-result")
        values = [self.driver.find_element(By.ID, field).get_attribute("value")
                  for field in ("result-id", "result-key", "result-link", "result-command")]
        self.keys.append(values[1])
        return values

    def open_link(self, link):
        """Loads a drop link and presses Open; returns the element that reports the outcome."""
        self.load(link)
        self.visible("open-button").click()
        self.wait_for(lambda driver: not driver.find_element(By.ID, "receive-result")
                      .get_attribute("hidden") or driver.find_element(By.ID, "receive-error")
                      .is_displayed(), "the outcome of Open")

    # ---- cases ----

    def test_program_sends_browser_saves_identical_file(self):
        path, data = self.write_file("report 2026 (final).bin", 300000, 1)
        drop_id, key, link = program_send(self.daemon, path, self.work)
        self.keys.append(key)
        self.assertEqual(link, self.daemon.base + "/#id=" + drop_id + "&key=" + key)

        self.load(link)
        self.visible("open-button")
        self.assertEqual(self.driver.find_element(By.ID, "receive-id").text, drop_id)
        # Nothing is taken before Open is pressed.
        time.sleep(0.5)
        self.assertIn(drop_id, self.daemon.items())
        self.screenshot("receive-ready")
        self.screenshot("receive-ready-phone", 390, 844)

        self.driver.find_element(By.ID, "open-button").click()
        save = self.visible("save-link")
        self.assertNotIn(drop_id, self.daemon.items())
        self.assertEqual(save.text, "Save report 2026 (final).bin")
        self.screenshot("receive-opened")
        save.click()
        self.assertEqual(self.wait_for_download("report 2026 (final).bin"), data)

    def test_browser_sends_program_gets_identical_file(self):
        # A name the payload JSON must escape ("<", ">", "&") and one beyond ASCII.
        path, data = self.write_file("photo <1> & caf\u00e9.dat", 1500000, 2)
        self.load(self.daemon.base + "/")
        self.visible("file-input")
        self.screenshot("send-empty")
        self.screenshot("send-empty-phone", 390, 844)
        drop_id, key, link, command = self.browser_send(path)
        self.assertRegex(drop_id, ID_PATTERN)
        self.assertEqual(link, self.daemon.base + "/#id=" + drop_id + "&key=" + key)
        self.assertEqual(command,
                         "glimra get -host %s -id %s -key %s" % (self.daemon.base, drop_id, key))
        self.screenshot("send-result", 1000, 1250)
        self.screenshot("send-result-phone", 390, 1500)

        receiver = os.path.join(self.work, "receiver")
        os.makedirs(receiver, exist_ok=True)
        got = run_glimra(["get", "-host", self.daemon.base, "-id", drop_id, "-key", key], receiver)
        self.assertEqual(got.returncode, 0, got.stdout)
        with open(os.path.join(receiver, "downloaded_photo <1> & caf\u00e9.dat"), "rb") as file:
            self.assertEqual(file.read(), data)

    def test_browser_to_browser_then_second_open_is_already_taken(self):
        path, data = self.write_file("notes & more.txt", 4096, 3)
        _, _, link, _ = self.browser_send(path)
        self.open_link(link)
        self.visible("save-link").click()
        self.assertEqual(self.wait_for_download("notes & more.txt"), data)

        self.open_link(link)
        error = self.visible("receive-error")
        self.assertIn("already opened", error.text)
        self.screenshot("receive-already-taken")

    def test_wrong_key_and_malformed_key(self):
        path, _ = self.write_file("secret.bin", 1000, 4)
        drop_id, key, _ = program_send(self.daemon, path, self.work)
        other_key = key[:5] + ("A" if key[5] != "A" else "B") + key[6:]
        self.keys.append(key)
        self.keys.append(other_key)

        # A key of the wrong form is refused before anything is fetched.
        self.load(self.daemon.base + "/#id=" + drop_id + "&key=" + key[:-1])
        error = self.visible("receive-error")
        self.assertIn("no valid key", error.text)
        self.assertFalse(self.driver.find_element(By.ID, "open-button").is_displayed())
        self.screenshot("receive-malformed-key")
        self.assertIn(drop_id, self.daemon.items())

        # A wrong key does not match the drop's take token: the daemon keeps the drop.
        self.open_link(self.daemon.base + "/#id=" + drop_id + "&key=" + other_key)
        error = self.visible("receive-error")
        self.assertIn("does not match this drop", error.text)
        self.assertIn("still on the server", error.text)
        self.screenshot("receive-wrong-key")
        self.assertIn(drop_id, self.daemon.items())
        # And the right key still opens it.
        self.open_link(self.daemon.base + "/#id=" + drop_id + "&key=" + key)
        self.visible("save-link")
        self.assertNotIn(drop_id, self.daemon.items())

    def test_largest_drop_goes_through_a_default_daemon_and_says_when_it_expires(self):
        # 10 MiB under a 255-byte name whose every character the payload JSON escapes.
        name = "<" * 255
        path, data = self.write_file(name, 10485760, 9)
        drop_id, key, _, _ = self.browser_send(path)
        expiry = self.visible("result-expiry").text
        self.assertRegex(expiry, r"^It expires .+ \(in 2[34]h[0-9ms]*\), unless it is opened before\.$")
        self.assertIn(drop_id, self.daemon.items())
        with open(self.daemon.log.name, "rb") as file:
            self.assertIn(("Stored new item: %s (18643468 bytes)" % drop_id).encode(), file.read())
        receiver = os.path.join(self.work, "largest")
        os.makedirs(receiver, exist_ok=True)
        got = run_glimra(["get", "-host", self.daemon.base, "-id", drop_id, "-key", key], receiver)
        self.assertEqual(got.returncode, 0, got.stdout)
        # "downloaded_" and 255 bytes is longer than any file name: get keeps it under a name of
        # its own and says which.
        saved = os.listdir(receiver)
        self.assertEqual(len(saved), 1)
        self.assertIn(("Saved as: " + saved[0]).encode(), got.stdout)
        with open(os.path.join(receiver, saved[0]), "rb") as file:
            self.assertEqual(file.read(), data)

    def test_legacy_text_and_older_records_open(self):
        # Envelopes sealed by an earlier version of the program, with the keys they were sealed
        # under: a text drop under a 16-byte key, and a payload record.
        cases = [("legacy_text_aes128", "R5uKRiRLzSoTBPxsxWUySw=="),
                 ("payload_record", "i5EvCPjXxnPwZeXtmbrrUxaSMoUL9lPYY79FitSWW_c=")]
        links = {}
        for name, key in cases:
            with open(os.path.join(FIXTURES, name + ".envelope"), "rb") as file:
                envelope = file.read()
            request = urllib.request.Request(self.daemon.base + "/upload", data=envelope,
                                             method="POST")
            with urllib.request.urlopen(request, timeout=10) as reply:
                drop_id = reply.read().decode()
            self.keys.append(key)
            links[name] = self.daemon.base + "/#id=" + drop_id + "&key=" + key

        self.open_link(links["legacy_text_aes128"])
        text = self.visible("legacy-text")
        self.assertEqual(text.get_attribute("textContent"), "hello from an older sender\n")
        self.assertFalse(self.driver.find_element(By.ID, "save-link").is_displayed())
        self.screenshot("receive-legacy-text")

        self.open_link(links["payload_record"])
        self.visible("save-link").click()
        self.assertEqual(len(self.wait_for_download("old sender.bin")), 70000)

    def test_payload_json_is_written_and_read_as_the_program_does(self):
        self.load(self.daemon.base + "/")
        self.visible("file-input")
        # Names and their escaped form, as the program writes them.
        names = [("a.txt", "a.txt"), ("dir/with space", "dir/with space"),
                 ('say "hi"\\now', 'say \\"hi\\"\\\\now'),
                 ("\b\f\n\r\t", "\\b\\f\\n\\r\\t"),
                 ("\x00\x01\x1b\x1f", "\\u0000\\u0001\\u001b\\u001f"),
                 ("<a>&b", "\\u003ca\\u003e\\u0026b"), ("\x7f~", "\x7f~"),
                 ("caf\u00e9 \u20ac \U0001f600", "caf\u00e9 \u20ac \U0001f600"),
                 ("a\u2028b\u2029", "a\\u2028b\\u2029"), ("\ufffd", "\ufffd")]
        for name, escaped in names:
            written = self.driver.execute_script(
                "return writePayloadJson(arguments[0], new Uint8Array([0, 1, 254, 255]));", name)
            self.assertEqual(written, '{"filename":"%s","data":"AAH+/w=="}' % escaped, repr(name))
        lone = self.driver.execute_script(
            "return writePayloadJson('a' + String.fromCharCode(0xd800) + 'b', new Uint8Array());")
        self.assertEqual(lone, '{"filename":"a\\ufffdb","data":""}')

        # Documents and what they read as: [name, bytes], or None for a legacy text payload.
        documents = [
            ('{"filename":"a.txt","data":"aGk="}', ["a.txt", [104, 105]]),
            ('{"FileName":"x","DATA":null,"other":[1,{"y":2}]}', ["x", []]),
            ('{"data":"aGk=","filename":"b","filename":"c"}', ["c", [104, 105]]),
            ('{"filename":null,"data":"a\\r\\nGk="}', ["", [104, 105]]),
            ("null", ["", []]),
            ('{"data":"aGk"}', None), ('{"data":"a-k="}', None), ('{"filename":1}', None),
            ('{"data":{}}', None), ("[]", None), ('"text"', None), ("hello", None),
            ("\ufeff{}", None), ('{"data":"aGk=",}', None)]
        for document, expected in documents:
            read = self.driver.execute_script("""
                const record = readPayloadJson(new TextEncoder().encode(arguments[0]));
                return record && [record.name, Array.from(record.data)];""", document)
            self.assertEqual(read, expected, document)

    def test_received_name_is_shown_with_controls_and_format_characters_escaped(self):
        # The name would read "reportexe.txt" after the right-to-left override; the zero-width
        # space would not show at all.
        name = "report\u202etxt.exe\u200b"
        path, _ = self.write_file(name, 1000, 3)
        _, key, link = program_send(self.daemon, path, self.work)
        self.keys.append(key)
        self.open_link(link)
        save = self.visible("save-link")
        self.assertEqual(save.text, "Save report\\u202etxt.exe\\u200b")
        self.assertEqual(save.get_attribute("download"), name)
        self.assertEqual(self.driver.find_element(By.ID, "receive-done").text,
                         "Drop opened: report\\u202etxt.exe\\u200b (1000 bytes).")

        # Names and how the page shows them, as the program prints them.
        names = [
            ("plain.txt", "plain.txt"),
            ("a\u00adb", "a\\u00adb"),
            ("\u200a\u2010", "\u200a\u2010"),
            ("\u0600\u0605\u0606", "\\u0600\\u0605\u0606"),
            ("\u0890\u08e2", "\\u0890\\u08e2"),
            ("\u2066\u206f\u2070", "\\u2066\\u206f\u2070"),
            ("\ufeff\ufffb\ufffc", "\\ufeff\\ufffb\ufffc"),
            ("\U000110bd\U0001343f", "\\U000110bd\\U0001343f"),
            ("\U000e0001\U000e0002\U000e007f\U000e0080",
             "\\U000e0001\U000e0002\\U000e007f\U000e0080"),
            ("\x1b]0;t\x07\n", "\\x1b]0;t\\x07\\x0a"),
            ("\x7f\x85", "\\x7f\\u0085"),
            ("caf\u00e9 \u00a0 \U0001f600", "caf\u00e9 \u00a0 \U0001f600"),
        ]
        for name, shown in names:
            self.assertEqual(self.driver.execute_script("return shownName(arguments[0]);", name),
                             shown, repr(name))

    def test_file_over_the_limit_is_refused_before_sealing(self):
        path = os.path.join(self.work, "sources", "too-big.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.truncate(10485761)
        self.load(self.daemon.base + "/")
        self.driver.find_element(By.ID, "file-input").send_keys(path)
        error = self.visible("send-error")
        self.assertIn("larger than 10 MB", error.text)
        self.assertFalse(self.driver.find_element(By.ID, "send-button").is_enabled())
        self.screenshot("send-too-large")

    def test_unreachable_daemon_is_a_network_error(self):
        other = Daemon(web=True)
        try:
            path, _ = self.write_file("lost.bin", 100, 5)
            drop_id, key, link = program_send(other, path, self.work)
            self.keys.append(key)
            self.load(link)
            self.visible("open-button")
            other.stop()
            self.driver.find_element(By.ID, "open-button").click()
            error = self.visible("receive-error")
            self.assertIn("could not be reached", error.text)
            self.assertTrue(self.driver.find_element(By.ID, "open-button").is_enabled())
            self.screenshot("receive-network-error")
        finally:
            other.remove()

    def test_keyboard_alone_sends_a_file(self):
        path, _ = self.write_file("typed.txt", 10, 6)
        self.load(self.daemon.base + "/")
        # Tab reaches the file input first, then the send button.
        ActionChains(self.driver).send_keys(Keys.TAB).perform()
        focused = self.driver.switch_to.active_element
        self.assertEqual(focused.get_attribute("id"), "file-input")
        focused.send_keys(path)
        ActionChains(self.driver).send_keys(Keys.TAB).perform()
        focused = self.driver.switch_to.active_element
        self.assertEqual(focused.get_attribute("id"), "send-button")
        ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        self.visible("send-result")
        self.keys.append(self.driver.find_element(By.ID, "result-key").get_attribute("value"))
        # Every control on the page has a label.
        unlabelled = self.driver.execute_script("""
            return [...document.querySelectorAll('input, progress, select, textarea')]
                .filter((control) => control.labels.length === 0)
                .map((control) => control.id);""")
        self.assertEqual(unlabelled, [])

    def test_zz_network_log_stays_on_the_daemon_and_never_carries_a_key(self):
        # Runs last (cases run in name order) and reads the requests of all cases before it.
        self.collect_requests()
        self.assertGreater(len(self.requests), 0)
        self.assertGreater(len(self.keys), 0)
        origins = set()
        for request in self.requests:
            url = request["url"]
            if url.startswith("blob:") or url.startswith("data:") or url == "about:blank":
                continue
            origins.add(re.match(r"^[a-z]+://[^/]+", url).group(0))
            sent = json.dumps([url, request.get("headers", {}), request.get("postData", "")])
            for key in self.keys:
                self.assertNotIn(key, sent)
                self.assertNotIn(urllib.request.quote(key), sent)
        # The daemon of the unreachable case had a port of its own; no other origin is allowed.
        for origin in origins:
            self.assertRegex(origin, r"^http://127\.0\.0\.1:\d+$")
        self.assertIn(self.daemon.base, origins)


class HeaderTest(unittest.TestCase):
    """What the daemon sends with the page and its files, and without the "web" setting."""

    def test_page_and_files_carry_the_policy(self):
        daemon = Daemon(web=True)
        try:
            status, headers, page = fetch(daemon.base + "/")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "text/html; charset=utf-8")
            self.assertEqual(headers["Cache-Control"], "no-cache")
            files = ["/" + name for name in ASSET_PATTERN.findall(page.decode())]
            self.assertEqual(len(set(files)), 3, files)
            expected_types = {".js": "text/javascript; charset=utf-8",
                              ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml"}
            for path in [""] + sorted(set(files)):
                status, headers, _ = fetch(daemon.base + (path or "/"))
                self.assertEqual(status, 200, path)
                self.assertEqual(headers["Content-Security-Policy"], POLICY)
                self.assertEqual(headers["Referrer-Policy"], "no-referrer")
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                if path:
                    extension = path[path.rfind("."):]
                    self.assertEqual(headers["Content-Type"], expected_types[extension])
                    self.assertEqual(headers["Cache-Control"],
                                     "public, max-age=31536000, immutable")
            # The store's replies keep their plain headers.
            status, headers, body = fetch(daemon.base + "/download/" + "0" * 36)
            self.assertEqual(status, 404)
            self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
            self.assertIsNone(headers["Content-Security-Policy"])
        finally:
            daemon.remove()

    def test_without_the_setting_the_page_is_not_found(self):
        daemon = Daemon(web=True)
        try:
            page = fetch(daemon.base + "/")[2].decode()
        finally:
            daemon.remove()
        daemon = Daemon(web=False)
        try:
            files = ["/" + name for name in ASSET_PATTERN.findall(page)]
            for path in ["/"] + files:
                status, headers, body = fetch(daemon.base + path)
                self.assertEqual((status, body), (404, b"404 page not found\n"), path)
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
                self.assertIsNone(headers["Content-Security-Policy"])
        finally:
            daemon.remove()

def main():
    global GLIMRA, OUTPUT, FIXTURES
    parser = argparse.ArgumentParser()
    parser.add_argument("--glimra", required=True, help="the glimra executable")
    parser.add_argument("--output", required=True, help="where the screenshots go")
    parser.add_argument("--fixtures", required=True, help="the folder of envelope fixtures")
    arguments, rest = parser.parse_known_args()
    GLIMRA = os.path.abspath(arguments.glimra)
    OUTPUT = os.path.abspath(arguments.output)
    FIXTURES = os.path.abspath(arguments.fixtures)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
