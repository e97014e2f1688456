"""The files of a started tolv-service, read from outside: the modes of the folders and files
it makes in a fresh data folder, configured URLs that would store or send credentials, what
someone may have put in its folders in place of its files (links to /dev/zero or to a
victim file, FIFOs) before it starts or while it runs, and what a crash record sends.

Usage: local_files_test.py <tolv-service>
"""

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import grpc

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, field_varint  # noqa: E402
from service_process import ServiceTestCase, resident_kib, wait_for  # noqa: E402
from feature_flag_test import FakeGrowthBook, jwt  # noqa: E402

APP_ID = "lumisk.desktop"
CREDENTIAL = "lumisk.desktop%2Fclerk-oauth-refresh-token"
REFUSED = "%s must not carry credentials or control characters"


class FakeReporting:
    """The crash-reporting server: takes every envelope and keeps its bytes and its event (None
    when it is no UTF-8 JSON)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.events = []
        self.bodies = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                try:
                    event = json.loads(body.decode().split("\n", 2)[2])
                except ValueError:
                    event = None
                with server.lock:
                    server.bodies.append(body)
                    server.events.append(event)
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.dsn = "http://pub@127.0.0.1:%d/42" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def received(self):
        with self.lock:
            return list(self.events)

    def received_bodies(self):
        with self.lock:
            return list(self.bodies)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def oauth_config(issuer_url="http://127.0.0.1:9/tenant", api_base_url="http://127.0.0.1:9/"):
    return (field_bytes(1, "desktop-client") + field_bytes(2, issuer_url) + field_bytes(3, "app://cb") +
            field_bytes(4, "openid") + field_bytes(5, api_base_url))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class LocalFiles(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.growthbook = FakeGrowthBook()
        self.reporting = FakeReporting()
        self.env = {"CORVAN_GROWTHBOOK_FEATURES_URL": self.growthbook.url, "CORVAN_GROWTHBOOK_ENV": "dev",
                    "CORVAN_SENTRY_ENVIRONMENT": "prod", "CORVAN_SENTRY_RELEASE": "1.0.0",
                    "CORVAN_SENTRY_DSN": self.reporting.dsn}

    def tearDown(self):
        self.growthbook.stop()
        self.reporting.stop()
        super().tearDown()

    def flag_cache(self, home):
        return os.path.join(home, "TOLV", "growthbook-service",
                            hashlib.sha256((self.growthbook.url + "\ndev").encode()).hexdigest())

    @staticmethod
    def regular(path):
        try:
            return stat.S_ISREG(os.lstat(path).st_mode)
        except FileNotFoundError:
            return False

    def stop_by_sigterm(self, service):
        os.kill(service.pid, signal.SIGTERM)
        self.assertEqual(service.wait(), 0, service.log() + service.err())

    # -- Data that only the user should read -----------------------------------------

    def test_urls_with_credentials_or_controls_are_refused_and_nothing_is_stored(self):
        service = self.start()
        cases = [
            ("issuer_url", "https://u:pw-SECRET@issuer.test/t"),
            ("issuer_url", "http://u:pw-SECRET@127.0.0.1:9/t"),
            ("issuer_url", "https://issuer.test/t\r\nX-Injected: 1"),
            ("issuer_url", "https://issuer.test/t\x00"),
            ("issuer_url", "https://issuer.test/a b"),
            ("api_base_url", "https://key-SECRET@api.test"),
            ("api_base_url", "https://api.test/v1\tx"),
        ]
        for field, url in cases:
            with self.subTest(field=field, url=url):
                config = oauth_config(**{field: url})
                self.assertEqual(service.refused("ConfigureDesktopAuth", field_bytes(1, config)),
                                 (grpc.StatusCode.INVALID_ARGUMENT, REFUSED % field))
                install = field_bytes(1, config) + field_bytes(2, "token") + field_bytes(8, "rt-SECRET")
                self.assertEqual(service.refused("InstallDesktopAuthSession", install),
                                 (grpc.StatusCode.INVALID_ARGUMENT, REFUSED % field))
        self.assertFalse(os.path.exists(os.path.join(self.home, "data", "desktop-auth.json")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "config", "TOLV", "credentials", CREDENTIAL)))
        self.assertNotIn("SECRET", service.log())
        # An "@" in the path is no user name.
        service.unary("ConfigureDesktopAuth", field_bytes(1, oauth_config("http://127.0.0.1:9/t@x")))
        self.assertIn("t@x", read(os.path.join(self.home, "data", "desktop-auth.json")))
        self.shut_down(service)

    def test_a_fresh_data_folder_holds_only_the_users_folders_and_files(self):
        data = os.path.join(self.home, "fresh", "data")
        service = self.start(env_overrides=dict(self.env, CORVAN_SERVICE_DATA_DIR=data),
                             extra_args=["--notification-app-id", APP_ID])
        token = jwt({"sub": "user-1", "exp": int(time.time()) + 3600})
        install = (field_bytes(1, oauth_config()) + field_bytes(2, token) + field_bytes(4, "user-1") +
                   field_bytes(8, "rt-1"))
        service.unary("InstallDesktopAuthSession", install)
        service.unary("SetEnabledGameModes", field_bytes(1, "cs2_matchmaking"))
        service.unary("SetDesktopNotificationPreferences", field_varint(1, 1))
        wait_for(lambda: os.path.exists(os.path.join(self.flag_cache(self.home), "payload.json")), "the flag cache")
        self.stop_by_sigterm(service)

        seen = {}
        for top in (os.path.join(self.home, "fresh"), os.path.join(self.home, "TOLV"),
                    os.path.join(self.home, "logs"), os.path.join(self.home, "config", "TOLV")):
            for folder, _, files in os.walk(top):
                seen[os.path.relpath(folder, self.home) + "/"] = stat.S_IMODE(os.lstat(folder).st_mode)
                for name in files:
                    path = os.path.join(folder, name)
                    seen[os.path.relpath(path, self.home)] = stat.S_IMODE(os.lstat(path).st_mode)
        for name in ("fresh/data/desktop-auth.json", "fresh/data/preferences.sqlite3",
                     "fresh/data/analytics/session-network.sqlite3",
                     "fresh/data/registry/HKEY_CURRENT_USER", "logs/tolv-service.log",
                     "config/TOLV/credentials/" + CREDENTIAL):
            self.assertIn(name, seen)
        self.assertTrue(any(name.endswith("/payload.json") for name in seen), seen)
        wrong = {name: oct(mode) for name, mode in seen.items()
                 if mode != (0o700 if name.endswith("/") else 0o600)}
        self.assertEqual(wrong, {}, seen)

    # -- Files read at start ------------------------------------------------------------

    def test_special_files_in_place_of_its_own_neither_hang_nor_flood_a_start(self):
        def link_to(target):
            return lambda path: os.symlink(target, path)

        def fifo(path):
            os.mkfifo(path)

        cases = [
            # (name, folder, file, plant, the one line that names it; None for none)
            ("flag payload linked to /dev/zero", "cache", "payload.json", link_to("/dev/zero"),
             "feature cache file ignored"),
            ("flag attempt linked to /dev/zero", "cache", "attempt", link_to("/dev/zero"),
             "feature cache file ignored"),
            ("flag payload FIFO", "cache", "payload.json", fifo, "feature cache file ignored"),
            ("flag attempt FIFO", "cache", "attempt", fifo, "feature cache file ignored"),
            ("attempt.tmp linked to a victim", "cache", "attempt.tmp", None, None),
            ("payload.json.tmp linked to a victim", "cache", "payload.json.tmp", None, None),
            ("crash record linked to /dev/zero", "data", "crash-pending.txt", link_to("/dev/zero"),
             "pending crash record ignored"),
            ("crash record FIFO", "data", "crash-pending.txt", fifo, "pending crash record ignored"),
            ("crash record linked to a victim", "data", "crash-pending.txt", None,
             "pending crash record ignored"),
            ("desktop-auth.json FIFO", "data", "desktop-auth.json", fifo, "desktop auth config load failed"),
        ]
        for name, where, file_name, plant, line in cases:
            with self.subTest(name):
                home = os.path.join(self.home, name.replace(" ", "-"))
                folder = self.flag_cache(home) if where == "cache" else os.path.join(home, "data")
                os.makedirs(folder)
                victim = os.path.join(home, "victim")
                with open(victim, "w", encoding="utf-8") as f:
                    f.write("signal 11")
                path = os.path.join(folder, file_name)
                (plant or link_to(victim))(path)
                fetches = len(self.growthbook.requests())

                # Started as usual: a start that hangs or reads without end never listens.
                service = self.start(home=home, env_overrides=self.env)
                # The fetch is what writes the cache's files, through their temporary names.
                wait_for(lambda: len(self.growthbook.requests()) > fetches and
                         all(self.regular(os.path.join(self.flag_cache(home), written))
                             for written in ("attempt", "payload.json")), "the start-up fetch's files")
                if not os.environ.get("TOLV_SANITIZE"):
                    self.assertLess(resident_kib(service.pid), 512 * 1024)
                self.stop_by_sigterm(service)

                log = service.log()
                named = [entry for entry in log.splitlines() if line and line in entry]
                self.assertEqual(len(named) if line else 0, 1 if line else 0, log)
                if line:
                    self.assertIn(" WARN ", named[0])
                    self.assertIn(path, named[0])
                self.assertEqual(read(victim), "signal 11")
                if file_name == "crash-pending.txt":
                    self.assertFalse(os.path.lexists(path))
        self.assertEqual(self.reporting.received(), [])

    def test_a_crash_writes_its_record_through_no_planted_link(self):
        service = self.start(env_overrides=self.env)
        victim = os.path.join(self.home, "victim")
        with open(victim, "w", encoding="utf-8") as f:
            f.write("victim")
        record = os.path.join(self.home, "data", "crash-pending.txt")
        os.symlink(victim, record)
        os.kill(service.pid, signal.SIGSEGV)
        self.assertEqual(service.wait(), -signal.SIGSEGV)
        self.assertEqual(read(victim), "victim")
        self.assertEqual(stat.S_IMODE(os.lstat(record).st_mode), 0o600)
        self.assertEqual(read(record).splitlines()[0], "SIGSEGV (%d)" % signal.SIGSEGV)

        again = self.start(env_overrides=self.env)
        wait_for(lambda: self.reporting.received(), "the previous run's crash event")
        value = self.reporting.received()[0]["exception"]["values"][0]
        self.assertEqual((value["type"], value["value"]),
                         ("FatalSignal", "previous run ended by SIGSEGV (%d)" % signal.SIGSEGV))
        # The crashed thread's frames, each inside an image a symbol server can name.
        frames = value["stacktrace"]["frames"]
        self.assertTrue(frames)
        self.assertTrue(all(f["instruction_addr"].startswith("0x") for f in frames))
        images = self.reporting.received()[0]["debug_meta"]["images"]
        service_images = [i for i in images if i["code_file"] == "tolv-service"]
        self.assertEqual(len(service_images), 1)
        self.assertEqual([i["code_file"] for i in images if "/" in i["code_file"]], [])
        self.assertRegex(service_images[0]["code_id"], "^[0-9a-f]{16,}$")
        self.assertFalse(os.path.lexists(record))
        self.shut_down(again)

    # -- What a crash record sends -------------------------------------------------------

    # None of these may leave the machine, whatever a record's module paths hold.
    PRIVATE = (b"/home/", b"maria", b"schmidt", b"sk_live", b"hunter2", b"abcdefghijklmnop", b"SECRETPW",
               b"fileserver", b"\\r")

    def assert_sends_nothing_private(self, body):
        for private in self.PRIVATE:
            self.assertNotIn(private, body)
        event = json.loads(body.decode("utf-8").split("\n", 2)[2])
        self.assertEqual(event["exception"]["values"][0]["value"], "previous run ended by SIGSEGV (11)")
        return event

    def test_a_planted_record_sends_file_names_alone_in_utf8_json(self):
        build_id = "68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434"
        cases = [
            # (name, module path, line end, the image's code_file)
            ("installed under home", b"/home/maria.schmidt/.local/share/tolv-app/bin/tolv-service", b"\n",
             "tolv-service"),
            ("key in a folder", b"/opt/api_key=sk_live_51Hq/lib/libtolv.so", b"\n", "libtolv.so"),
            ("key as the name", b"/opt/tolv/api_key=sk_live_51Hq", b"\n", "[redacted-token]"),
            ("password in a folder", b"/srv/password=hunter2/libtolv.so", b"\n", "libtolv.so"),
            ("bearer in the name", b"/opt/tolv/lib Authorization: Bearer abcdefghijklmnop", b"\n",
             "lib [redacted-token]"),
            ("drive path", rb"C:\Users\maria\AppData\Local\Tolv\tolv-service.exe", b"\n", "tolv-service.exe"),
            ("share path", rb"\\fileserver\maria\SECRETPW\tolv\tolv-service.exe", b"\n", "tolv-service.exe"),
            ("not UTF-8", b"/opt/\xff\xfe\xc3(/x\xed\xa0\x80.so", b"\n", "x\ufffd\ufffd\ufffd.so"),
            ("CR LF", b"/lib/x86_64-linux-gnu/libc.so.6", b"\r\n", "libc.so.6"),
        ]
        record = os.path.join(self.home, "data", "crash-pending.txt")
        for i, (name, path, eol, code_file) in enumerate(cases):
            with self.subTest(name):
                os.makedirs(os.path.dirname(record), exist_ok=True)
                with open(record, "wb") as f:
                    f.write(eol.join([b"SIGSEGV (11)",
                                      b"module 0 7f5140527000 16000 40000 " + build_id.encode() + b" " + path,
                                      b"frame 0 10", b"frame - 7ffc0c4a1230", b"frame 0 2a", b""]))
                service = self.start(env_overrides=self.env)
                wait_for(lambda: len(self.reporting.received_bodies()) > i, "the planted record's event")
                self.shut_down(service)
                event = self.assert_sends_nothing_private(self.reporting.received_bodies()[i])
                self.assertEqual(event["exception"]["values"][0]["stacktrace"]["frames"],
                                 [{"instruction_addr": "0x7f514052702a"}, {"instruction_addr": "0x7ffc0c4a1230"},
                                  {"instruction_addr": "0x7f5140527010"}])
                self.assertEqual(event["debug_meta"]["images"], [{
                    "type": "elf", "code_file": code_file, "code_id": build_id,
                    "debug_id": "e20a2268-5dc6-c165-b6aa-a12fa6765a6e", "image_addr": "0x7f5140527000",
                    "image_size": 0x16000, "image_vmaddr": "0x40000"}])
                self.assertFalse(os.path.lexists(record))

    def test_a_crash_of_the_service_installed_under_home_sends_its_file_name_alone(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a private /home needs root and unshare")
        probe = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "tmpfs", "/home"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no private /home here: " + probe.stderr.decode(errors="replace").strip())
        # Deep down, where the record keeps the path's end: the binary's path is 3,982 bytes.
        deep = "/home/maria.schmidt"
        for i in range(2, 40):
            deep += "/maria.schmidt-%d-%s" % (i, "x" * 200)
        deep = deep[:3982 - len("/tolv-service")].rstrip("/")
        for n, installed in enumerate(["/home/maria.schmidt/.local/share/tolv-app/bin", deep]):
            with self.subTest(len(installed + "/tolv-service")):
                # The binary runs from a user's home, in a mount namespace of its own over an empty /home.
                wrapper = ["unshare", "-m", "sh", "-c",
                           'mount -t tmpfs tmpfs /home && mkdir -p "$0" && cp "$1" "$0/tolv-service" && shift && '
                           'exec "$0/tolv-service" "$@"', installed]
                service = self.start(wrapper=wrapper, env_overrides=self.env)
                os.kill(service.pid, signal.SIGSEGV)
                self.assertEqual(service.wait(), -signal.SIGSEGV)
                with open(os.path.join(self.home, "data", "crash-pending.txt"), "rb") as f:
                    line = [l for l in f.read().split(b"\n") if l.endswith(b"/tolv-service")][0]
                # The record keeps the path, or its end when that is too long: its last folders.
                kept = line.split(b" ", 6)[6]
                self.assertTrue((installed + "/tolv-service").encode().endswith(kept), kept)
                self.assertLessEqual(len(kept), 512)

                again = self.start(wrapper=wrapper, env_overrides=self.env)
                wait_for(lambda: len(self.reporting.received_bodies()) > n, "the previous run's crash event")
                event = self.assert_sends_nothing_private(self.reporting.received_bodies()[n])
                self.assertTrue(event["exception"]["values"][0]["stacktrace"]["frames"])
                images = event["debug_meta"]["images"]
                service_images = [i for i in images if i["code_file"] == "tolv-service"]
                self.assertEqual(len(service_images), 1, images)
                self.assertRegex(service_images[0]["code_id"], "^[0-9a-f]{16,}$")
                self.assertEqual([i["code_file"] for i in images if "/" in i["code_file"]], [])
                self.shut_down(again)


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main(verbosity=2)
