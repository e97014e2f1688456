"""The automatic diagnostic bundle of a started tolv-service, seen from outside: users whose
home, data, config and log folders all name them, a few stored files damaged so that the service
logs where it kept them aside, a game session of a minute through the local proxy, and the bundle
that the service then uploads to a fake object storage: no line, entry name or request carries
a home folder or a name where it stands as one, and every line is the service's own otherwise,
its time, level, target and keys untouched, whatever the name is ("service", "info", "a",
"ma%41ria", ...).

The storage's host is the build's own (a name under ".invalid"); the service runs in a mount
namespace whose hosts file points it at loopback and whose trust store holds the fake's
certificate, and the test in one whose /home and /srv are its own. That needs root.

Usage: diagnostic_bundle_test.py <tolv-service>
"""

import http.server
import io
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import zipfile
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import parse_fields  # noqa: E402
from desktop_auth_test import CREDENTIAL  # noqa: E402
from local_proxy_test import INTERCEPTING, EchoServer, free_udp_port  # noqa: E402
from measurement_test import FakeControlPlane  # noqa: E402
from service_process import ServiceTestCase, wait_for  # noqa: E402

# TOLV_DIAGNOSTIC_STORAGE_HOST as the build sets it by default.
STORAGE_HOST = "storage.tolv.invalid"
# A session shorter than a minute sends no bundle.
SESSION_SECONDS = 61
# Fault net only: the upload starts 5 s after the session and takes a moment.
WAIT = 60


class FakeStorage:
    """Object storage over TLS on loopback, for the certificate of STORAGE_HOST: keeps each PUT's
    path and body and answers 200."""

    def __init__(self, folder):
        self.certificate = os.path.join(folder, "storage.pem")
        key = os.path.join(folder, "storage-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key,
                        "-out", self.certificate, "-subj", "/CN=" + STORAGE_HOST,
                        "-addext", "subjectAltName=DNS:" + STORAGE_HOST], check=True, capture_output=True)
        storage = self
        self.puts = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                storage.puts.append((self.path, body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.certificate, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def damage_stored_files(home):
    """Stored files that do not decode, each kept aside with a line that names its path."""
    for parts in (("data", "preferences.sqlite3"), ("data", "desktop-auth.json"),
                  ("data", "registry", "HKEY_CURRENT_USER"), ("config", "TOLV", "credentials", CREDENTIAL)):
        path = os.path.join(home, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"\xff damaged by a power cut")


# The users: each run's home, and its USER, LOGNAME and USERNAME, the home's last part being a
# name too. Common words and names that hold an escape's characters among them.
USERS = [
    {"home": "/home/maria.schmidt", "USER": "maria.schmidt", "LOGNAME": "maria.schmidt", "USERNAME": "maria.schmidt"},
    {"home": "/home/ma%41ria", "USER": "service", "LOGNAME": "info", "USERNAME": "a"},
    {"home": "/srv/tolv", "USER": "warn", "LOGNAME": "error", "USERNAME": "data"},
    {"home": "/home/maria%25x", "USER": "user", "LOGNAME": "root", "USERNAME": "admin"},
]

HEAD = re.compile(r"^(\S+ +(?:ERROR|WARN|INFO|DEBUG|TRACE) \S+:)( .*)?$")
# Where a name stands as one, as the service writes it: a path component, a field's value, after
# "~"; up to what ends a file name.
NAME_AT = r"(?:(?<=[/\\~=])|(?<==\")|(?<=\": \"))%s(?=$|[/\\\s\"'&,;:)\]}>?#|`])"


def keys_of(rest):
    """The field keys of a line's text after its head, in order: `key=` outside quoted values."""
    keys, quoted, escaped, word = [], False, False, ""
    for c in rest or "":
        if quoted:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
            continue
        if c == " ":
            word = ""
        elif c == "=" and word and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_.]*", word):
            keys.append(word)
            word = None
        elif c == '"' and word is None:
            quoted = True
        elif word is not None:
            word += c
    return keys


def names_of(user):
    return [user[k] for k in ("USER", "LOGNAME", "USERNAME")] + [os.path.basename(user["home"])]


def without_user(line, user, folders):
    """What the bundle must make of one line of the service's own log: the folders as
    placeholders, the names where they stand as names; nothing else."""
    for folder, placeholder in folders:
        line = re.sub(re.escape(folder) + r"(?![\w.-]*\w)", lambda _: placeholder, line, flags=re.IGNORECASE)
    for name in sorted(set(names_of(user)), key=len, reverse=True):
        line = re.sub(NAME_AT % re.escape(name), "[user]", line, flags=re.IGNORECASE)
    return line


class DiagnosticBundle(ServiceTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("openssl"):
            self.skipTest("the storage's name and certificate need root, unshare(1) and openssl(1)")
        if not os.environ.get("TOLV_BUNDLE_TEST_NAMESPACE"):
            self.skipTest("/home and /srv of its own need a mount namespace (run as the script does)")
        self.storage = FakeStorage(self.home)
        self.addCleanup(self.storage.close)
        self.game_servers = []
        self.planes = []

        hosts = os.path.join(self.home, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % STORAGE_HOST)
        self.wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                        'mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && '
                        'shift && exec "$@"', hosts, self.storage.certificate]
        probe = subprocess.run(self.wrapper + ["getent", "hosts", STORAGE_HOST], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace with files of its own: " + probe.stderr.strip())

    def wait_intercepting(self, service):
        def intercepting():
            items = service.stream("WatchLifecycle")
            try:
                return parse_fields(next(items))[1][0] == INTERCEPTING
            finally:
                items.cancel()
        wait_for(intercepting, "capture of the game's traffic")

    def play(self, listen, stop):
        """A game client sending through the proxy every 50 ms until `stop` is set."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.bind(("127.0.0.1", 0))
            client.settimeout(0.05)
            while not stop.is_set():
                client.sendto(b"tick", ("127.0.0.1", listen))
                try:
                    client.recvfrom(2048)
                    time.sleep(0.05)
                except socket.timeout:
                    pass

    def session(self, index, user):
        """One user's run: a game session of a minute and the bundle it sends. The service's own
        log, the bundle's entries and the grant request."""
        home = user["home"]
        os.makedirs(home, mode=0o700)
        damage_stored_files(home)
        upload = "/bundles/b%d?sig=1" % index
        grant = {"uploadId": "upload-%d" % index,
                 "uploadUrl": "https://%s:%d%s" % (STORAGE_HOST, self.storage.port, upload),
                 "requiredHeaders": [{"name": "x-amz-meta-kind", "value": "post-game"}]}
        # The session goes direct: no route answer.
        plane = FakeControlPlane(answer={}, status=503, diagnostic_grant=grant)
        self.addCleanup(plane.close)
        game_server = EchoServer()
        self.addCleanup(game_server.close)
        listen = free_udp_port()
        args = ["--local", "--profile-id", "1", "--local-proxy-listen", "127.0.0.1:%d" % listen,
                "--local-proxy-destination", "127.0.0.1:%d" % game_server.port,
                "--local-api-url", plane.base_url, "--local-api-token", "local-token",
                "--notification-app-id", "lumisk.desktop", "--ui-exe-path", "/opt/tolv-desktop/tolv-desktop"]
        environment = {"HOME": home, "TMPDIR": os.path.join(home, "tmp")}
        environment.update({k: user[k] for k in ("USER", "LOGNAME", "USERNAME")})
        os.makedirs(environment["TMPDIR"])
        service = self.start(home=home, wrapper=self.wrapper, extra_args=args, env_overrides=environment)
        self.wait_intercepting(service)
        stop = threading.Event()
        player = threading.Thread(target=self.play, args=(listen, stop), daemon=True)
        player.start()
        try:
            # The session's time counts from its route's promotion.
            wait_for(lambda: "to=current" in service.log(), "the game's traffic session", WAIT)
            time.sleep(SESSION_SECONDS)
        finally:
            stop.set()
            player.join()
        # It ends with the capture.
        self.assertEqual(service.unary("DisableTargetProcessCapture"), {})
        wait_for(lambda: "automatic diagnostic upload completed" in service.log(), "the bundle's upload", WAIT)
        log = service.log()
        self.shut_down(service)
        puts = [body for path, body in self.storage.puts if path == upload]
        self.assertEqual(len(puts), 1, home)
        self.assertEqual(len(plane.grant_requests), 1, home)
        archive = zipfile.ZipFile(io.BytesIO(puts[0]))
        self.assertIsNone(archive.testzip())
        self.assertEqual(archive.comment, b"")
        texts = {info.filename: archive.read(info).decode("utf-8", "replace") for info in archive.infolist()}
        return log, texts, repr(plane.grant_requests[0])

    def test_the_bundle_names_neither_a_users_folders_nor_her_and_changes_nothing_else(self):
        # The users' sessions run side by side: each takes over a minute.
        with ThreadPoolExecutor(len(USERS)) as pool:
            runs = list(pool.map(lambda args: self.session(*args), enumerate(USERS)))
        for user, (log, texts, grant_request) in zip(USERS, runs):
            home = user["home"]
            with self.subTest(home=home, names=names_of(user)):
                # The recipe: the service's own log names the folders, kept-aside files too.
                for line in ("stored file unreadable; kept aside", "desktop refresh token load failed"):
                    self.assertIn(line, log)
                self.assertGreater(log.count(home + "/"), 6)

                # No home or name where it stands as one, in any entry, entry name or the request.
                for where, text in [("grant request", grant_request), ("entry names", " ".join(texts))] + \
                        list(texts.items()):
                    at = text.lower().find(home.lower())
                    self.assertEqual(at, -1, "%s in %s: %s" % (home, where, text[max(0, at - 200):at + 200]))
                    for name in names_of(user):
                        found = re.search(NAME_AT % re.escape(name), text, flags=re.IGNORECASE)
                        self.assertIsNone(found, "%s in %s: %s" % (
                            name, where, found and text[max(0, found.start() - 200):found.end() + 200]))
                if user["USER"] == "maria.schmidt":
                    # Her name is in no prose of the service's either.
                    for text in [grant_request] + list(texts) + list(texts.values()):
                        self.assertNotIn("maria", text.lower())
                        self.assertNotIn("schmidt", text.lower())

                # Every line is the service's own but for the placeholders: its time, level,
                # target and keys as written.
                folders = [(os.path.join(home, "data"), "[data-dir]"), (os.path.join(home, "config"), "[config-dir]"),
                           (os.path.join(home, "logs"), "[log-dir]"), (home, "[home]")]
                own = log.splitlines()
                bundled = "\n".join(t for n, t in texts.items() if n.startswith("tolv-service_")).splitlines()
                self.assertGreater(len(bundled), 20)
                first = next(i for i, line in enumerate(own) if without_user(line, user, folders) == bundled[0])
                window = own[first:first + len(bundled)]
                self.assertEqual(len(window), len(bundled))
                for mine, theirs in zip(window, bundled):
                    self.assertEqual(theirs, without_user(mine, user, folders))
                    head_mine, head_theirs = HEAD.match(mine), HEAD.match(theirs)
                    if head_mine:
                        self.assertEqual(head_theirs.group(1), head_mine.group(1))
                        self.assertEqual(keys_of(head_theirs.group(2)), keys_of(head_mine.group(2)))
                # The kept-aside files are still known by their names.
                for kept in ("path=[data-dir]/preferences.sqlite3 ", "path=[data-dir]/registry/HKEY_CURRENT_USER "):
                    self.assertIn(kept, "\n".join(bundled))


def in_namespace_of_its_own():
    """Runs the script again in a mount namespace whose /home and /srv are empty and its own, so
    that a user's home is where users' homes are; nothing outside sees them."""
    if os.environ.get("TOLV_BUNDLE_TEST_NAMESPACE") or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    script = 'mount -t tmpfs -o mode=0755 tmpfs /home && mount -t tmpfs -o mode=0755 tmpfs /srv && exec "$@"'
    command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", sys.executable] + sys.argv
    if subprocess.run(command[:-len(sys.argv) - 1] + ["true"], capture_output=True).returncode != 0:
        return
    os.environ["TOLV_BUNDLE_TEST_NAMESPACE"] = "1"
    os.execvp("unshare", command)


if __name__ == "__main__":
    in_namespace_of_its_own()
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main(verbosity=2)
