#!/usr/bin/python3
"""The web page in a real browser: headless Chromium, driven by Selenium, against the real daemon.

Run with Debian's own Python (its Selenium package loads only there):
  /usr/bin/python3 tests/web/browser_test.py --glimra build/glimra --output build/web-test-output
Each view is saved as a screenshot in the output directory.
"""

import argparse
import base64
import ctypes
import hashlib
import hmac
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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
from selenium.webdriver.support.ui import Select, WebDriverWait

GLIMRA = None
OUTPUT = None
FIXTURES = None
WAIT_SECONDS = 30
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PR_SET_PDEATHSIG = 1
INSECURE_HOST = "insecure.test"
SECURE_HOST = "glimra.test"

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

    def __init__(self, web=True, max_file_size=18643468, retention="24h", tls=None):
        """`tls`, when given, is a TestCertificate: the daemon serves https with it, and its base
        address names the certificate's host (which the browser maps to 127.0.0.1)."""
        self.directory = tempfile.mkdtemp(prefix="glimra-web-daemon-")
        self.port = free_port()
        self.storage = os.path.join(self.directory, "uploads")
        # The default cap (a file that is read supplies it itself): it must take the largest
        # drop the page makes.
        settings = {"port": str(self.port), "bind_address": "127.0.0.1",
                    "storage_path": self.storage, "max_file_size": max_file_size,
                    "retention": retention}
        if web:
            settings["web"] = True
        if tls:
            settings["tls_certificate"] = tls.certificate
            settings["tls_private_key"] = tls.key
        config = os.path.join(self.directory, "glimra.json")
        with open(config, "w", encoding="utf-8") as file:
            json.dump(settings, file)
        self.log = open(os.path.join(self.directory, "daemon.log"), "wb")
        self.process = subprocess.Popen([GLIMRA, "server", "-config", config],
                                        stdout=self.log, stderr=self.log, cwd=self.directory,
                                        preexec_fn=die_with_parent)
        self.base = ("https://%s:%d" % (tls.host, self.port) if tls else
                     "http://127.0.0.1:%d" % self.port)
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


class TestCertificate:
    """A certificate and key for `host` (self-signed, made by the openssl command in a directory
    of their own), and the base64 SHA-256 of its public key, as Chromium's
    --ignore-certificate-errors-spki-list names the keys it trusts."""

    def __init__(self, host):
        self.host = host
        self.directory = tempfile.mkdtemp(prefix="glimra-web-tls-")
        self.certificate = os.path.join(self.directory, "server.pem")
        self.key = os.path.join(self.directory, "server.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self.key,
                        "-out", self.certificate, "-subj", "/CN=" + host, "-days", "2",
                        "-addext", "subjectAltName=DNS:" + host],
                       check=True, capture_output=True, timeout=30)
        public_key = subprocess.run(["openssl", "x509", "-in", self.certificate, "-noout",
                                     "-pubkey"], check=True, capture_output=True, timeout=30)
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"],
                             input=public_key.stdout, check=True, capture_output=True, timeout=30)
        self.spki_sha256 = base64.b64encode(hashlib.sha256(der.stdout).digest()).decode()

    def remove(self):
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


def contrast(first, second):
    """The WCAG contrast ratio of two CSS colours given as "rgb(r, g, b)"."""
    def luminance(color):
        channels = [int(value) / 255 for value in re.findall(r"\d+", color)[:3]]
        linear = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels]
        return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]
    light, dark = sorted([luminance(first), luminance(second)], reverse=True)
    return (light + 0.05) / (dark + 0.05)


def run_glimra(arguments, cwd):
    return subprocess.run([GLIMRA] + arguments, cwd=cwd, capture_output=True, timeout=60,
                          check=False)


def program_send(daemon, path, cwd, options=()):
    """Sends `path` with the program and the further `options`; returns (id, key text, link)."""
    sent = run_glimra(["send", "-file", path, "-host", daemon.base, "-link"] + list(options), cwd)
    output = sent.stdout.decode("utf-8", "replace")
    assert sent.returncode == 0, output
    drop_id = re.search(r"^ID:  (\S+)$", output, re.M).group(1)
    key = re.search(r"^KEY: (\S+)$", output, re.M).group(1)
    link = re.search(r"^(http://\S+)$", output, re.M).group(1)
    return drop_id, key, link


def base64url(data):
    return base64.urlsafe_b64encode(data).decode()


def hkdf_sha256(key, info, length):
    """HKDF-SHA256 with no salt (the hash's length of zeros), by its two steps of HMAC."""
    pseudorandom = hmac.new(bytes(32), key, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(pseudorandom, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def passphrase_keys(key, passphrase):
    """The keys of a passphrase drop, worked out here with Python's own scrypt (OpenSSL's) and
    HMAC, apart from the page's code: the sealing key, the two take tokens and the verifier."""
    take_token = lambda secret: hkdf_sha256(secret, b"glimra take token v1", 32)
    salt = hkdf_sha256(key, b"glimra passphrase salt v1", 16)
    stretched = hashlib.scrypt(passphrase.encode(), salt=salt, n=65536, r=8, p=1, dklen=32,
                               maxmem=128 * 1024 * 1024)
    seal_key = hkdf_sha256(key + stretched, b"glimra passphrase key v1", 32)
    key_token, pass_token = take_token(key), take_token(seal_key)
    verifier = (hashlib.sha256(key_token).digest()[:16] +
                hashlib.sha256(pass_token).digest()[:16])
    return {"seal_key": seal_key, "key_token": key_token, "pass_token": pass_token,
            "verifier": verifier}


def take_with_tokens(daemon, drop_id, token, key_token):
    """Status and headers of a take that carries both tokens (bytes)."""
    request = urllib.request.Request(
        daemon.base + "/download/" + drop_id,
        headers={"X-Glimra-Token": base64url(token), "X-Glimra-Key-Token": base64url(key_token)})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.headers
    except urllib.error.HTTPError as error:
        return error.code, error.headers


def write_passphrase_file(directory, passphrase):
    """A file whose first line is `passphrase`, as the program's -passphrase-file reads it."""
    descriptor, path = tempfile.mkstemp(prefix="passphrase-", suffix=".txt", dir=directory)
    with open(descriptor, "w", encoding="utf-8", newline="") as file:
        file.write(passphrase + "\r\nnot part of it\n")
    return path


class FailingProxy:
    """Stands where a reverse proxy would: passes the page through from the daemon and answers
    every upload and take with its own HTML error page, as a proxy does with its daemon down."""

    def __init__(self, daemon):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *arguments):
                pass

            def fail(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                body = b"<html><head><title>502 Bad Gateway</title></head><body>bad</body></html>"
                self.send_response(502)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path.startswith("/download/") or self.path.startswith("/upload"):
                    self.fail()
                    return
                status, headers, body = fetch(daemon.base + self.path)
                self.send_response(status)
                for name in ("Content-Type", "Cache-Control", "Content-Security-Policy"):
                    if headers[name]:
                        self.send_header(name, headers[name])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = fail

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class BrowserCase(unittest.TestCase):
    """One browser and one daemon for all cases of a class; every case starts from a fresh page
    load. The cases are in the classes below."""

    @classmethod
    def make_daemon(cls):
        return Daemon(web=True)

    @classmethod
    def chromium_arguments(cls):
        """What the class adds to the browser's command line."""
        return []

    @classmethod
    def setUpClass(cls):
        missing = missing_preconditions()
        if missing:
            raise RuntimeError("the browser cases cannot run here: " + "; ".join(missing))
        # Each resource is given back right after it is made, whatever fails later.
        cls.daemon = cls.make_daemon()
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
                         "--disable-sync", "--disable-default-apps", "--lang=en-US",
                         # A name that is not this computer's: no secure context there.
                         "--host-resolver-rules=MAP %s 127.0.0.1" % INSECURE_HOST] + \
                cls.chromium_arguments():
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
        cls.responses = []  # And every reply they received.
        cls.keys = []      # Every key text the cases used.

    def tearDown(self):
        self.collect_requests()

    # ---- helpers ----

    def collect_requests(self):
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                self.requests.append(message["params"]["request"])
            elif message["method"] == "Network.responseReceived":
                self.responses.append(message)

    def store_requests_with_headers_since(self, before):
        """As store_requests_since, each as (address, its header fields)."""
        self.collect_requests()
        return [(r["url"], r.get("headers", {})) for r in self.requests[before:]
                if "/upload" in r["url"] or "/download/" in r["url"]]

    def store_requests_since(self, before):
        """The addresses of uploads and takes the browser sent after the first `before` requests."""
        self.collect_requests()
        return [r["url"] for r in self.requests[before:]
                if "/upload" in r["url"] or "/download/" in r["url"]]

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

    def browser_send(self, path, passphrase=""):
        """Sends `path` from the page, under `passphrase` if one is given; returns (id, key text,
        link, command)."""
        self.load(self.daemon.base + "/")
        self.driver.find_element(By.ID, "file-input").send_keys(path)
        for field in ("passphrase", "passphrase-repeat"):
            self.driver.find_element(By.ID, field).send_keys(passphrase)
        button = self.driver.find_element(By.ID, "send-button")
        self.assertTrue(button.is_enabled())
        button.click()
        self.visible("send-result")
        values = [self.driver.find_element(By.ID, field).get_attribute("value")
                  for field in ("result-id", "result-key", "result-link", "result-command")]
        self.keys.append(values[1])
        return values

    def open_link(self, link, passphrase=None):
        """Loads a drop link, types `passphrase` if one is given, and presses Open; waits for the
        outcome."""
        self.load(link)
        if passphrase is not None:
            self.visible("receive-passphrase").send_keys(passphrase)
        self.visible("open-button").click()
        self.wait_for(lambda driver: not driver.find_element(By.ID, "receive-result")
                      .get_attribute("hidden") or driver.find_element(By.ID, "receive-error")
                      .is_displayed(), "the outcome of Open")



class BrowserTest(BrowserCase):
    """The page from a daemon over plain HTTP, at 127.0.0.1 (a secure context by its address)."""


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
        # The download starts by itself: no second click.
        self.assertEqual(self.wait_for_download("report 2026 (final).bin"), data)
        save = self.visible("save-link")
        self.assertNotIn(drop_id, self.daemon.items())
        self.assertEqual(save.text, "Save report 2026 (final).bin again")
        self.assertIn("saved as report 2026 (final).bin (293.0 KB)",
                      self.driver.find_element(By.ID, "receive-done").text)
        self.assertIn("gone from the server: this is the only copy",
                      self.driver.find_element(By.ID, "receive-done").text)
        self.screenshot("receive-opened")
        self.screenshot("receive-opened-phone", 390, 844)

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
        self.assertEqual(self.wait_for_download("notes & more.txt"), data)

        self.open_link(link)
        error = self.visible("receive-error")
        self.assertIn("already opened", error.text)
        self.screenshot("receive-already-taken")

    def test_wrong_key_leaves_the_drop_and_open_stays(self):
        path, _ = self.write_file("secret.bin", 1000, 4)
        drop_id, key, _ = program_send(self.daemon, path, self.work)
        other_key = key[:5] + ("A" if key[5] != "A" else "B") + key[6:]
        self.keys.append(key)
        self.keys.append(other_key)

        # A wrong key does not match the drop's take token: the daemon keeps the drop.
        self.open_link(self.daemon.base + "/#id=" + drop_id + "&key=" + other_key)
        error = self.visible("receive-error")
        self.assertIn("does not match this drop", error.text)
        self.assertIn("still on the server", error.text)
        self.screenshot("receive-wrong-key")
        self.assertIn(drop_id, self.daemon.items())
        self.assertTrue(self.driver.find_element(By.ID, "open-button").is_enabled())
        # And the right key still opens it.
        self.open_link(self.daemon.base + "/#id=" + drop_id + "&key=" + key)
        self.visible("save-link")
        self.assertNotIn(drop_id, self.daemon.items())

    # ---- Drops that also need a passphrase ----
    # The take of a passphrase drop carries the key's token in X-Glimra-Key-Token besides the
    # passphrase key's token; a daemon that reads it opens the drop. The cases marked so need it.

    def take_headers_since(self, before):
        """The header fields of each take the browser sent after the first `before` requests."""
        return [headers for url, headers in self.store_requests_with_headers_since(before)
                if "/download/" in url]

    def test_scrypt_and_the_passphrase_keys_match_known_answers(self):
        self.load(self.daemon.base + "/")
        self.visible("file-input")
        hex_of = ("const hex = (bytes) => "
                  "Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');")
        # Each answer computed with OpenSSL, e.g. for the first:
        #   openssl kdf -keylen 64 -kdfopt pass:password -kdfopt salt:NaCl -kdfopt n:1024
        #       -kdfopt r:8 -kdfopt p:16 SCRYPT
        # and for the last, with the cost a drop uses, "-kdfopt maxmem_bytes:100000000" besides.
        cases = [
            ("password", "NaCl", 1024, 8, 16, 64,
             "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
             "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"),
            ("", "", 16, 1, 1, 64,
             "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
             "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"),
            ("pleaseletmein", "SodiumChloride", 16384, 8, 1, 64,
             "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
             "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887"),
            ("password", "NaCl", 65536, 8, 1, 32,
             "d3f6d67c849d7313fa08dbd0b8f7b0e04288488ed1f8a18bf0d4f7ec5a0943ee"),
        ]
        for password, salt, cost, block_size, parallel, length, expected in cases:
            got = self.driver.execute_script(hex_of + """
                const text = new TextEncoder();
                return scrypt(text.encode(arguments[0]), text.encode(arguments[1]), arguments[2],
                              arguments[3], arguments[4], arguments[5]).then(hex);""",
                password, salt, cost, block_size, parallel, length)
            self.assertEqual(got, expected, (password, salt, cost))

        # A drop's keys from the key 00 01 .. 1f and a passphrase beyond ASCII, computed with
        # OpenSSL from the UTF-8 bytes P = 70c3a4737377c3b6726420f09f9491 and K:
        #   salt = openssl kdf -keylen 16 -kdfopt digest:SHA256 -kdfopt hexkey:K
        #              -kdfopt "info:glimra passphrase salt v1" HKDF
        #   S    = openssl kdf -keylen 32 -kdfopt hexpass:P -kdfopt hexsalt:salt -kdfopt n:65536
        #              -kdfopt r:8 -kdfopt p:1 -kdfopt maxmem_bytes:100000000 SCRYPT
        #   K2   = the same HKDF of K||S with "info:glimra passphrase key v1", 32 bytes
        #   TK, TP = the same HKDF of K and of K2 with "info:glimra take token v1", 32 bytes
        #   verifier = the first 16 bytes of "openssl dgst -sha256" of TK, then those of TP
        expected = {
            "salt": "41be9803e0eec85e8b639eeade18be18",
            "stretched": "47708bbc8ee894005a91acbb3e1201cccd60c2cd8db6d4ccdf551bc53f2d4523",
            "sealKey": "05a232a11c5d74473646f01e76991a8af453b1eff47766a9f3cb5187783ce138",
            "keyToken": "cf0a66598a6f142e3327cfdf2987fc5caadbc63b0534e6771db4b02e4df9319c",
            "passToken": "775ab88a565d02472437c7144496fdcd2cc08fe79be8fad5519997db7e92cb43",
            "verifier": "41521b401cf8051b5c6e03afc542aa1875b567eb6900a9ffc9670079919abdbb",
        }
        # On the page's thread, then in the worker the page stretches in; both report how far
        # they are.
        for where, workers in (("here", 0), ("apart", 1)):
            got = self.driver.execute_script(
                hex_of + """
                const key = Uint8Array.from({length: 32}, (_, i) => i);
                const shares = [];
                let workers = 0;
                const Original = window.Worker;
                window.Worker = function (url) { workers++; return new Original(url); };
                return passphraseKeys(key, arguments[0], (share) => shares.push(share),
                                      arguments[1] === 'here' ? stretchHere : undefined)
                    .then((keys) => {
                      const out = {};
                      for (const [name, bytes] of Object.entries(keys)) out[name] = hex(bytes);
                      out.progressed = shares.some((share) => share > 0 && share < 1);
                      out.workers = workers;
                      window.Worker = Original;
                      return out;
                    });""", "p\u00e4ssw\u00f6rd \U0001f511", where)
            self.assertEqual(got.pop("workers"), workers, where)
            self.assertTrue(got.pop("progressed"), where)
            self.assertEqual(got, expected, where)

        # What stretching takes with the cost a drop uses, on the page's thread: the median of 3.
        times = sorted(self.driver.execute_script("""
            const text = new TextEncoder();
            const times = [];
            const once = () => {
              const started = performance.now();
              return scrypt(text.encode('a passphrase'), new Uint8Array(16), 65536, 8, 1, 32)
                  .then(() => times.push(performance.now() - started));
            };
            return once().then(once).then(once).then(() => times);"""))
        report = ("chromium: scrypt with N=65536, r=8, p=1 took %.0f ms on the page's thread "
                  "(median of 3; %s ms)" % (times[1], ", ".join("%.0f" % t for t in times)))
        print("\n" + report, file=sys.stderr)
        os.makedirs(OUTPUT, exist_ok=True)
        with open(os.path.join(OUTPUT, "passphrase-time.txt"), "w", encoding="utf-8") as file:
            file.write(report + "\n")

    def test_send_refuses_passphrases_that_differ_or_are_too_long(self):
        path, _ = self.write_file("checked.bin", 100, 41)
        items = self.daemon.items()
        # (passphrase, repeated, what the page says)
        cases = [("first one", "second one", "The two passphrases differ"),
                 ("", "only in the second", "The two passphrases differ"),
                 ("only in the first", "", "The two passphrases differ"),
                 ("\u00e9" * 513, "\u00e9" * 513, "1026 bytes long; it may have at most 1024")]
        for passphrase, repeated, said in cases:
            self.load(self.daemon.base + "/")
            self.driver.find_element(By.ID, "file-input").send_keys(path)
            self.driver.find_element(By.ID, "passphrase").send_keys(passphrase)
            self.driver.find_element(By.ID, "passphrase-repeat").send_keys(repeated)
            self.collect_requests()
            before = len(self.requests)
            self.driver.find_element(By.ID, "send-button").click()
            error = self.visible("send-error")
            self.assertIn(said, error.text, repr(passphrase[:20]))
            self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "passphrase")
            self.assertTrue(self.driver.find_element(By.ID, "send-button").is_enabled())
            time.sleep(0.3)
            self.assertEqual(self.store_requests_since(before), [], repr(passphrase[:20]))
        self.screenshot("send-passphrases-differ")
        self.assertEqual(self.daemon.items(), items)

        # The box shows both fields' text and hides it again.
        types = self.driver.execute_script("""
            const types = () => ['passphrase', 'passphrase-repeat'].map(
                (id) => document.getElementById(id).type);
            const box = document.getElementById('passphrase-show');
            box.click();
            const shown = types();
            box.click();
            return [shown, types()];""")
        self.assertEqual(types, [["text", "text"], ["password", "password"]])

        # Cancel while the key is derived from the passphrase: nothing is sent, the form is back.
        self.load(self.daemon.base + "/")
        self.driver.find_element(By.ID, "file-input").send_keys(path)
        for field in ("passphrase", "passphrase-repeat"):
            self.driver.find_element(By.ID, field).send_keys("cancelled before it is sent")
        self.collect_requests()
        before = len(self.requests)
        self.driver.find_element(By.ID, "send-button").click()
        self.wait_for(lambda driver: driver.find_element(By.ID, "send-progress-label").text
                      .startswith("Deriving"), "the derivation")
        self.driver.find_element(By.ID, "cancel-button").click()
        self.assertEqual(self.visible("send-error").text, "Cancelled: nothing was sent.")
        self.assertTrue(self.driver.find_element(By.ID, "send-button").is_enabled())
        self.assertTrue(self.driver.find_element(By.ID, "passphrase").is_enabled())
        time.sleep(1.5)
        self.assertEqual(self.store_requests_since(before), [])
        self.assertEqual(self.daemon.items(), items)

        # 1024 bytes of UTF-8 is the longest that serves.
        _, key, _, _ = self.browser_send(path, "\u00e9" * 512)
        self.assertTrue(key.startswith("pass."), key)
        self.assertEqual(len(self.daemon.items()), len(items) + 1)

    def test_wrong_passphrase_or_key_leaves_a_passphrase_drop_and_open_stays(self):
        passphrase = "correct horse battery staple, caf\u00e9 at noon"
        wrong = "correct horse battery stable, caf\u00e9 at noon"
        path, _ = self.write_file("guarded.bin", 2000, 42)
        self.load(self.daemon.base + "/")
        self.collect_requests()
        before = len(self.requests)
        drop_id, key, link, command = self.browser_send(path, passphrase)
        self.keys.extend([passphrase, wrong])
        self.assertRegex(key, r"^pass\.[A-Za-z0-9_-]{43}=$")
        key_bytes = base64.urlsafe_b64decode(key[len("pass."):])
        self.assertEqual(link, self.daemon.base + "/#id=" + drop_id + "&key=" + key)
        self.assertEqual(command,
                         "glimra get -host %s -id %s -key %s" % (self.daemon.base, drop_id, key))
        self.assertIn("also needs its passphrase", self.visible("result-passphrase").text)
        self.assertIn("Whoever has the link and the passphrase can open it once",
                      self.driver.find_element(By.ID, "result-created").text)
        self.assertEqual(self.driver.execute_script(
            "return [document.getElementById('passphrase').value, "
            "document.getElementById('passphrase-repeat').value];"), ["", ""])
        self.screenshot("send-result-passphrase", 1000, 1400)
        # The upload carries the split verifier of the key and the passphrase.
        uploads = [headers for url, headers in self.store_requests_with_headers_since(before)
                   if url.endswith("/upload")]
        self.assertEqual(len(uploads), 1)
        right = passphrase_keys(key_bytes, passphrase)
        self.assertEqual(uploads[0]["X-Glimra-Verifier"], base64url(right["verifier"]))

        # Open with no passphrase: nothing is fetched.
        self.load(link)
        self.visible("receive-passphrase")
        self.collect_requests()
        before = len(self.requests)
        self.driver.find_element(By.ID, "open-button").click()
        self.assertIn("Type the passphrase", self.visible("receive-error").text)
        time.sleep(0.3)
        self.assertEqual(self.store_requests_since(before), [])

        # A wrong passphrase, sent by Enter: the daemon keeps the drop, and the page asks again.
        self.driver.find_element(By.ID, "receive-passphrase").send_keys(wrong, Keys.ENTER)
        self.wait_for(lambda driver: "does not match" in
                      driver.find_element(By.ID, "receive-error").text, "the refusal")
        error = self.driver.find_element(By.ID, "receive-error").text
        self.assertIn("The passphrase, or the key in this link, does not match", error)
        self.assertIn("still on the server", error)
        self.screenshot("receive-wrong-passphrase")
        self.assertIn(drop_id, self.daemon.items())
        self.assertTrue(self.driver.find_element(By.ID, "open-button").is_enabled())
        field = self.driver.find_element(By.ID, "receive-passphrase")
        self.assertTrue(field.is_enabled())
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"),
                         "receive-passphrase")
        takes = self.take_headers_since(before)
        self.assertEqual(len(takes), 1)
        self.assertEqual(takes[0]["X-Glimra-Key-Token"], base64url(right["key_token"]))
        self.assertEqual(takes[0]["X-Glimra-Token"],
                         base64url(passphrase_keys(key_bytes, wrong)["pass_token"]))

        # The right passphrase with another key: refused the same, and the drop stays.
        other = bytes([key_bytes[0] ^ 1]) + key_bytes[1:]
        self.keys.append("pass." + base64url(other))
        self.open_link(self.daemon.base + "/#id=" + drop_id + "&key=pass." + base64url(other),
                       passphrase)
        self.assertIn("does not match", self.visible("receive-error").text)
        self.assertIn(drop_id, self.daemon.items())

    def test_passphrase_drop_opens_page_to_page_once(self):
        # Needs the daemon that reads X-Glimra-Key-Token.
        passphrase = "a text between two pages, with a passphrase"
        text = "the combination is 12-34-56\nsecond line"
        self.load(self.daemon.base + "/")
        self.visible("tab-text").click()
        self.visible("text-input").send_keys(text)
        for field in ("passphrase", "passphrase-repeat"):
            self.driver.find_element(By.ID, field).send_keys(passphrase)
        self.driver.find_element(By.ID, "send-button").click()
        self.visible("send-result")
        drop_id = self.driver.find_element(By.ID, "result-id").get_attribute("value")
        key = self.driver.find_element(By.ID, "result-key").get_attribute("value")
        link = self.driver.find_element(By.ID, "result-link").get_attribute("value")
        self.keys.extend([key, passphrase])

        self.load(link)
        self.visible("receive-passphrase")
        self.screenshot("receive-passphrase")
        self.screenshot("receive-passphrase-phone", 390, 844)
        self.assertIn(drop_id, self.daemon.items())
        self.collect_requests()
        before = len(self.requests)
        self.driver.find_element(By.ID, "receive-passphrase").send_keys(passphrase)
        self.driver.find_element(By.ID, "open-button").click()
        self.assertEqual(self.visible("received-text").get_attribute("value"), text)
        self.assertNotIn(drop_id, self.daemon.items())
        right = passphrase_keys(base64.urlsafe_b64decode(key[len("pass."):]), passphrase)
        takes = self.take_headers_since(before)
        self.assertEqual([(t["X-Glimra-Token"], t["X-Glimra-Key-Token"]) for t in takes],
                         [(base64url(right["pass_token"]), base64url(right["key_token"]))])
        # The passphrase is not kept on the page once the drop is open.
        self.assertFalse(self.driver.find_element(By.ID, "receive-passphrase").is_displayed())
        self.assertEqual(self.driver.find_element(By.ID, "receive-passphrase")
                         .get_attribute("value"), "")

        self.open_link(link, passphrase)
        self.assertIn("already opened", self.visible("receive-error").text)

    def test_too_many_wrong_passphrases_ask_to_wait_and_the_drop_stays(self):
        # Needs the daemon that reads X-Glimra-Key-Token and counts the misses of a drop.
        passphrase = "the one that opens the guarded drop"
        path, data = self.write_file("locked.bin", 3000, 43)
        drop_id, key, link, _ = self.browser_send(path, passphrase)
        self.keys.extend([passphrase])
        key_bytes = base64.urlsafe_b64decode(key[len("pass."):])
        wrong = passphrase_keys(key_bytes, "a wrong guess")
        # Misses with the right key until the daemon locks the drop for 10 seconds or more; a
        # lock shorter than that is waited out.
        waited_for = 0
        for _ in range(12):
            status, headers = take_with_tokens(self.daemon, drop_id, wrong["pass_token"],
                                               wrong["key_token"])
            if status == 429:
                waited_for = int(headers["Retry-After"])
                if waited_for >= 10:
                    break
                time.sleep(waited_for)
            else:
                self.assertEqual(status, 403)
        self.assertGreaterEqual(waited_for, 10)

        # The right passphrase while the drop is locked: the page says how long to wait.
        self.open_link(link, passphrase)
        error = self.visible("receive-error").text
        wait = re.search(r"try again in (\d+) seconds?\.", error)
        self.assertIsNotNone(wait, error)
        self.assertTrue(1 <= int(wait.group(1)) <= waited_for, error)
        self.assertIn("still on the server", error)
        self.screenshot("receive-wait")
        self.assertIn(drop_id, self.daemon.items())
        self.assertTrue(self.driver.find_element(By.ID, "open-button").is_enabled())
        self.assertTrue(self.driver.find_element(By.ID, "receive-passphrase").is_enabled())

        # Once the wait is over, the same form opens it.
        time.sleep(int(wait.group(1)) + 1)
        self.driver.find_element(By.ID, "open-button").click()
        self.assertEqual(self.wait_for_download("locked.bin"), data)
        self.assertNotIn(drop_id, self.daemon.items())

    def test_program_sends_with_a_passphrase_and_the_page_opens_it(self):
        # Needs the daemon that reads X-Glimra-Key-Token and the program's -passphrase-file.
        passphrase = "sent by the program, opened in a page"
        path, data = self.write_file("from the program.bin", 40000, 44)
        drop_id, key, link = program_send(
            self.daemon, path, self.work,
            ["-passphrase-file", write_passphrase_file(self.work, passphrase)])
        self.keys.extend([key, passphrase])
        self.assertTrue(key.startswith("pass."), key)
        self.assertEqual(link, self.daemon.base + "/#id=" + drop_id + "&key=" + key)
        # The line ending and what follows it are no part of the passphrase.
        self.open_link(link, passphrase + " ")
        self.assertIn("does not match", self.visible("receive-error").text)
        self.open_link(link, passphrase)
        self.assertEqual(self.wait_for_download("from the program.bin"), data)
        self.assertNotIn(drop_id, self.daemon.items())

    def test_page_sends_with_a_passphrase_and_the_program_gets_it(self):
        # Needs the daemon that reads X-Glimra-Key-Token and the program's -passphrase-file.
        passphrase = "sent by a page, fetched by the program \u00e9"
        path, data = self.write_file("to the program.bin", 40000, 45)
        drop_id, key, _, _ = self.browser_send(path, passphrase)
        self.keys.extend([key, passphrase])
        receiver = tempfile.mkdtemp(prefix="receiver-", dir=self.work)
        got = run_glimra(["get", "-host", self.daemon.base, "-id", drop_id, "-key", key,
                          "-passphrase-file", write_passphrase_file(self.work, passphrase)],
                         receiver)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        with open(os.path.join(receiver, "downloaded_to the program.bin"), "rb") as file:
            self.assertEqual(file.read(), data)

    def test_largest_drop_goes_through_a_default_daemon_and_says_when_it_expires(self):
        # 10 MiB under a 255-byte name whose every character the payload JSON escapes.
        name = "<" * 255
        path, data = self.write_file(name, 10485760, 9)
        drop_id, key, _, _ = self.browser_send(path)
        expiry = self.visible("result-expiry").text
        self.assertRegex(expiry, r"^It expires .+ \(in 2[34]h[0-9ms]*\), unless it is opened before\.$")
        self.assertIn(drop_id, self.daemon.items())
        # The daemon writes a pass's log lines just after its replies.
        stored = ("Stored new item: %s (18643468 bytes)" % drop_id).encode()
        deadline = time.monotonic() + 5
        while True:
            with open(self.daemon.log.name, "rb") as file:
                logged = file.read()
            if stored in logged or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertIn(stored, logged)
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
        path, data = self.write_file(name, 1000, 3)
        _, key, link = program_send(self.daemon, path, self.work)
        self.keys.append(key)
        self.open_link(link)
        save = self.visible("save-link")
        # Saved under a name without them; the name the sender gave is shown escaped.
        self.assertEqual(save.get_attribute("download"), "report_txt.exe_")
        self.assertEqual(self.wait_for_download("report_txt.exe_"), data)
        self.assertIn("saved as report_txt.exe_ (1000 bytes)",
                      self.driver.find_element(By.ID, "receive-done").text)
        self.assertIn("The sender named it report\\u202etxt.exe\\u200b;",
                      self.driver.find_element(By.ID, "receive-saved").text)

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

    def test_limit_is_the_daemons_own_to_the_byte(self):
        # A daemon with a small cap: the largest file that seals under it goes through, one byte
        # more is refused before any request. The arithmetic here is the envelope's, apart from
        # the page's.
        name = "fits.bin"
        head = len('{"filename":"%s","data":"' % name) + len('"}')
        sealed = lambda size: -(-(12 + head + -(-size // 3) * 4 + 16) // 3) * 4
        # A cap that the largest file fills exactly: "<" for "<=" would refuse it.
        cap = sealed(600000)
        largest = max(size for size in range(cap) if sealed(size) <= cap)
        small = Daemon(web=True, max_file_size=cap)
        self.addCleanup(small.remove)
        path, data = self.write_file(name, largest, 11)
        self.load(small.base + "/")
        self.wait_for(lambda driver: "Up to 10.0 MB" not in
                      driver.find_element(By.ID, "file-choice").text, "the daemon's cap in the hint")
        self.driver.find_element(By.ID, "file-input").send_keys(path)
        self.driver.find_element(By.ID, "send-button").click()
        self.visible("send-result")
        self.assertEqual(len(small.items()), 1)

        with open(path, "ab") as file:
            file.write(b"x")
        self.load(small.base + "/")
        self.wait_for(lambda driver: "Up to 10.0 MB" not in
                      driver.find_element(By.ID, "file-choice").text, "the daemon's cap in the hint")
        self.collect_requests()
        before = len(self.requests)
        self.driver.find_element(By.ID, "file-input").send_keys(path)
        error = self.visible("send-error")
        self.assertIn("(%d bytes) is larger than this server takes" % (largest + 1), error.text)
        self.assertIn("under this name is %d bytes" % largest, error.text)
        self.assertFalse(self.driver.find_element(By.ID, "send-button").is_enabled())
        self.screenshot("send-too-large")
        self.assertEqual(self.store_requests_since(before), [])
        self.assertEqual(len(small.items()), 1)

    def test_links_that_cannot_open_fetch_nothing(self):
        path, _ = self.write_file("kept.bin", 100, 12)
        drop_id, key, _ = program_send(self.daemon, path, self.work)
        self.keys.append(key)
        key_bytes = base64.urlsafe_b64decode(key)
        cases = [  # (fragment, what the page says)
            ("id=../upload&key=" + key, "no valid drop ID"),
            ("id=%s&key=%s" % (drop_id.upper(), key), "no valid drop ID"),
            ("id=%s" % drop_id, "no valid key"),
            ("id=%s&key=%s" % (drop_id, key[:-1]), "no valid key"),
            ("id=%s&key=%s" % (drop_id, key.rstrip("=")), "no valid key"),
            ("id=%s&key=%s" % (drop_id, base64.urlsafe_b64encode(key_bytes[:24]).decode()),
             "no valid key"),
            ("id=%s&key=%s" % (drop_id, base64.urlsafe_b64encode(key_bytes + b"!").decode()),
             "no valid key"),
            # A passphrase drop's key is always 32 bytes, after exactly "pass.".
            ("id=%s&key=pass.%s" % (drop_id, base64url(key_bytes[:16])), "no valid key"),
            ("id=%s&key=pass.%s" % (drop_id, key.rstrip("=")), "no valid key"),
            ("id=%s&key=PASS.%s" % (drop_id, key), "no valid key"),
            ("id=%s&key=pass%s" % (drop_id, key), "no valid key"),
            ("id=%s&key=pass.pass.%s" % (drop_id, key), "no valid key"),
        ]
        for fragment, said in cases:
            self.collect_requests()
            before = len(self.requests)
            self.load(self.daemon.base + "/#" + fragment)
            error = self.visible("receive-error")
            self.assertIn(said, error.text, fragment)
            self.assertIn("Nothing was fetched", error.text, fragment)
            for control in ("open-button", "receive-passphrase"):
                self.assertFalse(self.driver.find_element(By.ID, control).is_displayed(),
                                 fragment)
            self.assertEqual(self.store_requests_since(before), [], fragment)
        self.screenshot("receive-malformed-key")
        self.assertIn(drop_id, self.daemon.items())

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
        self.visible("file-input")
        # Tab reaches the kind of drop, the file input, the lifetime, the passphrase fields and
        # the box that shows them, then the send button.
        order = []
        for _ in range(7):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            focused = self.driver.switch_to.active_element
            order.append(focused.get_attribute("id"))
            if order[-1] == "file-input":
                focused.send_keys(path)
        self.assertEqual(order, ["tab-file", "file-input", "expiry", "passphrase",
                                 "passphrase-repeat", "passphrase-show", "send-button"])
        ActionChains(self.driver).send_keys(Keys.ENTER).perform()
        self.visible("send-result")
        self.keys.append(self.driver.find_element(By.ID, "result-key").get_attribute("value"))
        # Every control on the page has a label.
        unlabelled = self.driver.execute_script("""
            return [...document.querySelectorAll('input, progress, select, textarea')]
                .filter((control) => control.labels.length === 0)
                .map((control) => control.id);""")
        self.assertEqual(unlabelled, [])

        # The focus ring stands out from what is around it by at least 3:1.
        self.load(self.daemon.base + "/")
        self.visible("file-input")
        ActionChains(self.driver).send_keys(Keys.TAB).perform()
        ring, ground = self.driver.execute_script("""
            const focused = document.activeElement;
            const ground = getComputedStyle(focused.closest('section')).backgroundColor;
            return [getComputedStyle(focused).outlineColor, ground];""")
        self.assertGreaterEqual(contrast(ring, ground), 3.0, (ring, ground))

    def test_opened_drop_leaves_no_key_behind_and_back_does_not_bring_it_back(self):
        path, data = self.write_file("traceless.bin", 5000, 13)
        drop_id, key, link = program_send(self.daemon, path, self.work)
        self.keys.append(key)
        self.load(link)
        self.visible("open-button")
        # The fragment is gone from the address before anything is fetched.
        self.assertEqual(self.driver.execute_script("return location.hash;"), "")
        self.assertNotIn(key, self.driver.current_url)
        self.assertIn(drop_id, self.daemon.items())
        self.driver.find_element(By.ID, "open-button").click()
        self.assertEqual(self.wait_for_download("traceless.bin"), data)
        self.visible("save-link")

        # Leave and come back: the opened view is not shown again, and no entry holds the key.
        self.driver.get(self.daemon.base + "/?elsewhere")
        self.driver.back()
        self.wait_for(lambda driver: driver.find_element(By.ID, "receive-result")
                      .get_attribute("hidden") is not None and
                      driver.execute_script("return document.readyState;") == "complete",
                      "the page after Back")
        self.assertNotIn(key, self.driver.current_url)
        self.assertFalse(self.driver.find_element(By.ID, "save-link").is_displayed())
        self.assertIsNone(self.driver.find_element(By.ID, "save-link").get_attribute("href"))
        self.driver.back()
        self.assertNotIn(key, self.driver.current_url)

    def test_text_drop_is_shown_page_to_page_and_saved_by_the_program(self):
        text = "correct horse battery staple \u00e9\u20ac \U0001f511\nsecond line"
        self.load(self.daemon.base + "/")
        self.visible("tab-text").click()
        self.visible("text-input").send_keys(text)
        self.assertTrue(self.driver.find_element(By.ID, "send-button").is_enabled())
        options = self.driver.execute_script(
            "return [...document.getElementById('expiry').options].map((o) => o.value);")
        # Shorter lifetimes than the daemon's 24h retention, then the retention itself.
        self.assertEqual(options, ["10m", "1h", ""])
        Select(self.driver.find_element(By.ID, "expiry")).select_by_value("10m")
        self.screenshot("send-text")
        self.screenshot("send-text-phone", 390, 844)
        self.driver.find_element(By.ID, "send-button").click()
        self.visible("send-result")
        link = self.driver.find_element(By.ID, "result-link").get_attribute("value")
        self.keys.append(self.driver.find_element(By.ID, "result-key").get_attribute("value"))
        # The expiry shown is the one the daemon replied with: ten minutes from now.
        self.collect_requests()
        expires = self.upload_reply_header("X-Glimra-Expires")
        shown = self.driver.find_element(By.ID, "result-expiry").text
        local = self.driver.execute_script("return new Date(arguments[0]).toLocaleString();",
                                           expires)
        self.assertIn("It expires " + local + " (in ", shown)
        self.assertRegex(shown, r"\(in (9m[0-9]+s|10m)\)")

        # The copy button says so itself.
        self.driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": self.daemon.base,
            "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        copy = self.driver.find_element(By.CSS_SELECTOR, 'button[data-copy="result-link"]')
        copy.click()
        self.wait_for(lambda driver: copy.text == "Copied", "the copy button's confirmation")
        self.assertEqual(self.driver.execute_script("return navigator.clipboard.readText();"),
                         link)
        self.wait_for(lambda driver: copy.text == "Copy link", "the copy button's own text")

        # Page to page: shown, not downloaded; the page holds on until it is copied.
        self.open_link(link)
        shown_text = self.visible("received-text")
        self.assertEqual(shown_text.get_attribute("value"), text)
        self.assertIn("only copy", self.driver.find_element(By.ID, "receive-done").text)
        guard = "const e = new Event('beforeunload', {cancelable: true}); " \
                "window.dispatchEvent(e); return e.defaultPrevented;"
        self.assertTrue(self.driver.execute_script(guard))
        self.screenshot("receive-text")
        self.screenshot("receive-text-phone", 390, 844)
        self.driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": self.daemon.base,
            "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        self.driver.find_element(By.CSS_SELECTOR, 'button[data-copy="received-text"]').click()
        self.wait_for(lambda driver: driver.find_element(
            By.CSS_SELECTOR, 'button[data-copy="received-text"]').text == "Copied", "Copied")
        self.assertEqual(self.driver.execute_script("return navigator.clipboard.readText();"),
                         text)
        self.assertFalse(self.driver.execute_script(guard))
        self.assertFalse(os.path.exists(os.path.join(self.downloads, "glimra-text.txt")))

        # Page to program: saved as a file.
        self.load(self.daemon.base + "/")
        self.visible("tab-text").click()
        self.visible("text-input").send_keys(text)
        self.driver.find_element(By.ID, "send-button").click()
        self.visible("send-result")
        drop_id = self.driver.find_element(By.ID, "result-id").get_attribute("value")
        key = self.driver.find_element(By.ID, "result-key").get_attribute("value")
        self.keys.append(key)
        receiver = os.path.join(self.work, "text-receiver")
        os.makedirs(receiver, exist_ok=True)
        got = run_glimra(["get", "-host", self.daemon.base, "-id", drop_id, "-key", key], receiver)
        self.assertEqual(got.returncode, 0, got.stdout)
        with open(os.path.join(receiver, "downloaded_glimra-text.txt"), "rb") as file:
            self.assertEqual(file.read(), text.encode())

    def test_sealing_runs_apart_shows_progress_and_cancels(self):
        path, data = self.write_file("five.bin", 5 * 1048576, 14)
        # Sealing in the page against the program's whole send, both medians of three.
        page_times = []
        for round_ in range(3):
            self.load(self.daemon.base + "/")
            self.visible("file-input")
            self.driver.execute_script("""
                window.seen = {workers: 0, progress: []};
                const Original = window.Worker;
                window.Worker = function (url) { window.seen.workers++; return new Original(url); };
                const bar = document.getElementById('send-progress');
                new MutationObserver(() => {
                  const label = document.getElementById('send-progress-label').textContent;
                  if (label.startsWith('Encrypting')) window.seen.progress.push(bar.value);
                }).observe(bar, {attributes: true});""")
            self.driver.find_element(By.ID, "file-input").send_keys(path)
            self.driver.find_element(By.ID, "send-button").click()
            self.visible("send-result")
            self.keys.append(self.driver.find_element(By.ID, "result-key").get_attribute("value"))
            seen = self.driver.execute_script("return window.seen;")
            self.assertEqual(seen["workers"], 1)
            self.assertTrue(any(0 < value < 100 for value in seen["progress"]), seen["progress"])
            page_times.append(self.driver.execute_script("""
                const entry = performance.getEntriesByName('glimra-seal')[0];
                return [entry.duration, entry.detail];"""))
        program_times = []
        for round_ in range(3):
            started = time.monotonic()
            sent = run_glimra(["send", "-file", path, "-host", self.daemon.base], self.work)
            program_times.append((time.monotonic() - started) * 1000)
            self.assertEqual(sent.returncode, 0)
            self.keys.append(re.search(rb"^KEY: (\S+)$", sent.stdout, re.M).group(1).decode())
        (page, steps), program = sorted(page_times, key=lambda t: t[0])[1], sorted(program_times)[1]
        report = ("chromium: sealing 5 MiB took %.0f ms in the page (median of 3; of it read %.0f, "
                  "payload base64 %.0f, subtle.encrypt %.0f, envelope base64 %.0f), glimra send took "
                  "%.0f ms for sealing and upload (median of 3): %.1fx" %
                  (page, steps["read"], steps["payload"], steps["cipher"], steps["text"], program,
                   page / program))
        print("\n" + report, file=sys.stderr)
        os.makedirs(OUTPUT, exist_ok=True)
        with open(os.path.join(OUTPUT, "sealing-time.txt"), "w", encoding="utf-8") as file:
            file.write(report + "\n")

        # Cancel while sealing: nothing is sent, and the form is back.
        items = self.daemon.items()
        self.load(self.daemon.base + "/")
        self.driver.find_element(By.ID, "file-input").send_keys(path)
        self.collect_requests()
        before = len(self.requests)
        self.driver.execute_script("""
            document.getElementById('send-button').click();
            document.getElementById('cancel-button').click();""")
        error = self.visible("send-error")
        self.assertEqual(error.text, "Cancelled: nothing was sent.")
        self.assertTrue(self.driver.find_element(By.ID, "send-button").is_enabled())
        time.sleep(0.5)
        self.assertEqual(self.store_requests_since(before), [])
        self.assertEqual(self.daemon.items(), items)

    def test_seals_are_fresh_and_both_base64_coders_agree(self):
        self.load(self.daemon.base + "/")
        self.visible("file-input")
        results = self.driver.execute_script("""return (async () => {
            const key = new Uint8Array(32).fill(7);
            const data = new Uint8Array(1000).fill(1);
            const decoder = new TextDecoder();
            const first = decoder.decode(await sealRecord('a.bin', data, key));
            const second = decoder.decode(await sealRecord('a.bin', data, key));
            // The native coder and the table agree, both ways, in both alphabets.
            const mismatches = [];
            for (let length = 0; length < 70; length++) {
              const bytes = crypto.getRandomValues(new Uint8Array(length * 37 + length % 3));
              for (const url of [false, true]) {
                const native = encodeBase64(bytes, url, true);
                const table = encodeBase64(bytes, url, false);
                const back = [decodeBase64(table, url, false), decodeBase64(native, url, true)];
                // And into bytes, from an offset, as sealing writes them.
                const into = [true, false].map((native) => {
                  const out = new Uint8Array(table.length + 1);
                  const end = encodeBase64Into(bytes, out, 1, url, native);
                  return end === out.length && out.subarray(1).join() === kAscii.encode(table).join();
                });
                if (native !== table || into.includes(false) ||
                    back.some((b) => b === null || b.join() !== bytes.join())) {
                  mismatches.push([length, url]);
                }
              }
            }
            const invalid = ['a', 'ab=c', 'a===', 'ab c', 'ab+/', '====', 'abc=d===', 'ab\\tc',
                             'abc\u0100'];
            const accepted = [];
            for (const text of invalid) {
              for (const native of [true, false]) {
                if (decodeBase64(text, true, native) !== null) accepted.push([text, native]);
              }
            }
            const lineBreaks = [true, false].map(
                (native) => decoder.decode(decodeBase64('YW\\r\\nJj', false, native)));
            return {first: first.slice(0, 16), second: second.slice(0, 16),
                    same: first === second, mismatches, accepted, lineBreaks};
            })();""")
        self.assertNotEqual(results["first"], results["second"])
        self.assertFalse(results["same"])
        self.assertEqual(results["mismatches"], [])
        self.assertEqual(results["accepted"], [])
        self.assertEqual(results["lineBreaks"], ["abc", "abc"])

    def test_insecure_origin_shows_the_command_and_fetches_nothing(self):
        path, _ = self.write_file("far away.bin", 100, 15)
        drop_id, key, _ = program_send(self.daemon, path, self.work)
        self.keys.append(key)
        base = "http://%s:%d" % (INSECURE_HOST, self.daemon.port)
        self.collect_requests()
        before = len(self.requests)
        self.load(base + "/#id=" + drop_id + "&key=" + key)
        self.visible("insecure-view")
        self.assertEqual(self.driver.find_element(By.ID, "insecure-id").text, drop_id)
        self.assertIn("nothing was fetched, and the drop is untouched",
                      self.driver.find_element(By.ID, "insecure-drop").text)
        self.assertEqual(self.driver.find_element(By.ID, "insecure-command").get_attribute("value"),
                         "glimra get -host %s -id %s -key %s" % (base, drop_id, key))
        self.assertIn("HTTPS", self.driver.find_element(By.ID, "insecure-view").text)
        self.assertEqual(self.driver.execute_script("return location.hash;"), "")
        self.screenshot("insecure-origin")
        self.screenshot("insecure-origin-phone", 390, 844)
        self.assertFalse(self.driver.find_element(By.ID, "insecure-passphrase").is_displayed())
        self.assertEqual(self.store_requests_since(before), [])
        self.assertIn(drop_id, self.daemon.items())

        # A passphrase drop's command is the same; the program asks for the passphrase.
        self.load(base + "/#id=" + drop_id + "&key=pass." + key)
        self.assertIn("needs its passphrase", self.visible("insecure-passphrase").text)
        self.assertEqual(self.driver.find_element(By.ID, "insecure-command").get_attribute("value"),
                         "glimra get -host %s -id %s -key pass.%s" % (base, drop_id, key))
        self.assertEqual(self.store_requests_since(before), [])

    def test_a_proxys_error_pages_are_named_not_shown_and_open_stays(self):
        path, _ = self.write_file("behind.bin", 100, 16)
        drop_id, key, _ = program_send(self.daemon, path, self.work)
        self.keys.append(key)
        proxy = FailingProxy(self.daemon)
        self.addCleanup(proxy.stop)
        self.open_link(proxy.base + "/#id=" + drop_id + "&key=" + key)
        error = self.visible("receive-error")
        self.assertIn("unreachable or failing (status 502)", error.text)
        self.assertIn("the drop was not taken", error.text)
        self.assertNotIn("<", error.text)
        self.assertTrue(self.driver.find_element(By.ID, "open-button").is_enabled())
        self.assertIn(drop_id, self.daemon.items())
        self.screenshot("receive-proxy-error")

        small, _ = self.write_file("refused.bin", 100, 17)
        self.load(proxy.base + "/")
        self.driver.find_element(By.ID, "file-input").send_keys(small)
        self.driver.find_element(By.ID, "send-button").click()
        error = self.visible("send-error")
        self.assertIn("unreachable or failing (status 502); nothing was stored", error.text)
        self.assertNotIn("<", error.text)

    def test_saved_name_is_the_shown_one_and_long_names_wrap(self):
        name = "<b>bold<i>.html"
        path, data = self.write_file(name, 300, 18)
        _, key, link = program_send(self.daemon, path, self.work)
        self.keys.append(key)
        self.open_link(link)
        self.assertEqual(self.wait_for_download("_b_bold_i_.html"), data)
        self.assertIn("saved as _b_bold_i_.html",
                      self.driver.find_element(By.ID, "receive-done").text)

        names = [("plain.txt", "plain.txt"), ('a:b*c?"d|e\\f.txt', "a_b_c__d_e_f.txt"),
                 (".hidden", "hidden"), ("trailing. ", "trailing"),
                 ("start.desktop", "start.desktop.download"), ("CON.txt", "_CON.txt"),
                 ("dir/inner.txt", "inner.txt"), ("", "download"), ("...", "download"),
                 ("tab\there", "tab_here"), ("x" * 300 + ".tar.gz", "x" * 197 + ".gz")]
        for sent, saved in names:
            self.assertEqual(self.driver.execute_script("return savedName(arguments[0]);", sent),
                             saved, repr(sent))

        long_name = "\u00e9" * 120 + ".bin"
        path, _ = self.write_file(long_name, 100, 19)
        _, key, link = program_send(self.daemon, path, self.work)
        self.keys.append(key)
        self.open_link(link)
        self.visible("save-link")
        width = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth];")
        self.assertLessEqual(width[0], width[1])

    def test_dropped_file_is_shown_in_the_input(self):
        self.load(self.daemon.base + "/")
        chosen = self.driver.execute_script("""
            const transfer = new DataTransfer();
            transfer.items.add(new File(['dropped'], 'dropped.txt'));
            document.getElementById('drop-zone').dispatchEvent(
                new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
            const input = document.getElementById('file-input');
            return [input.files.length && input.files[0].name,
                    document.getElementById('send-button').disabled];""")
        self.assertEqual(chosen, ["dropped.txt", False])

    def upload_reply_header(self, name):
        """A header of the last upload reply the browser received, from the performance log."""
        value = None
        for message in self.responses:
            response = message["params"]["response"]
            if response["url"].endswith("/upload"):
                headers = {k.lower(): v for k, v in response["headers"].items()}
                value = headers.get(name.lower(), value)
        self.assertIsNotNone(value, "no upload reply carried " + name)
        return value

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
            self.assertRegex(origin, r"^http://(127\.0\.0\.1|%s):\d+$" % re.escape(INSECURE_HOST))
        self.assertIn(self.daemon.base, origins)


class HttpsBrowserTest(BrowserCase):
    """The page from a daemon serving https itself, at a name that is not this computer's: the
    page is a secure context only because of https. Chromium trusts the daemon's key alone."""

    @classmethod
    def make_daemon(cls):
        cls.certificate = TestCertificate(SECURE_HOST)
        cls.addClassCleanup(cls.certificate.remove)
        return Daemon(web=True, tls=cls.certificate)

    @classmethod
    def chromium_arguments(cls):
        return ["--host-resolver-rules=MAP %s 127.0.0.1" % SECURE_HOST,
                "--ignore-certificate-errors-spki-list=" + cls.certificate.spki_sha256]

    def test_page_over_https_sends_and_opens_once(self):
        self.assertTrue(self.daemon.base.startswith("https://%s:" % SECURE_HOST))
        self.load(self.daemon.base + "/")
        self.visible("file-input")
        self.assertTrue(self.driver.execute_script("return window.isSecureContext;"))
        self.assertFalse(self.driver.find_element(By.ID, "insecure-view").is_displayed())
        path, data = self.write_file("over https.bin", 200000, 30)
        drop_id, _, link, command = self.browser_send(path)
        self.assertRegex(drop_id, ID_PATTERN)
        self.assertTrue(link.startswith(self.daemon.base + "/#id=" + drop_id + "&key="), link)
        self.assertIn("-host " + self.daemon.base + " ", command)
        self.assertIn(drop_id, self.daemon.items())
        self.screenshot("https-send-result", 1000, 1250)

        self.open_link(link)
        self.assertEqual(self.wait_for_download("over https.bin"), data)
        self.visible("save-link")
        self.assertNotIn(drop_id, self.daemon.items())
        self.open_link(link)
        self.assertIn("already opened", self.visible("receive-error").text)

        # Every request went to the daemon over https.
        self.collect_requests()
        origins = {re.match(r"^[a-z]+://[^/]+", r["url"]).group(0) for r in self.requests
                   if r["url"].startswith("http")}
        self.assertEqual(origins, {self.daemon.base})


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
            self.assertEqual(len(set(files)), 7, files)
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
