"""The automatic diagnostic bundle of a started tolv-service, seen from outside: a user whose
home, data, config and log folders all name her, a few stored files damaged so that the service
logs where it kept them aside, a game session of a minute through the local proxy, and the bundle
that the service then uploads to a fake object storage: no line, entry name or request carries
her home folder or her name.

The storage's host is the build's own (a name under ".invalid"); the service runs in a mount
namespace whose hosts file points it at loopback and whose trust store holds the fake's
certificate. That needs root.

Usage: diagnostic_bundle_test.py <tolv-service>
"""

import http.server
import io
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import parse_fields  # noqa: E402
from desktop_auth_test import CREDENTIAL  # noqa: E402
from local_proxy_test import INTERCEPTING, EchoServer, free_udp_port  # noqa: E402
from measurement_test import FakeControlPlane  # noqa: E402
from service_process import ServiceTestCase, wait_for  # noqa: E402

# TOLV_DIAGNOSTIC_STORAGE_HOST as the build sets it by default.
STORAGE_HOST = "storage.tolv.invalid"
USER = "maria.schmidt"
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


class DiagnosticBundle(ServiceTestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("openssl"):
            self.skipTest("the storage's name and certificate need root, unshare(1) and openssl(1)")
        self.storage = FakeStorage(self.home)
        self.addCleanup(self.storage.close)
        grant = {"uploadId": "upload-1",
                 "uploadUrl": "https://%s:%d/bundles/b1?sig=1" % (STORAGE_HOST, self.storage.port),
                 "requiredHeaders": [{"name": "x-amz-meta-kind", "value": "post-game"}]}
        # The session goes direct: no route answer.
        self.plane = FakeControlPlane(answer={}, status=503, diagnostic_grant=grant)
        self.addCleanup(self.plane.close)
        self.game_server = EchoServer()
        self.addCleanup(self.game_server.close)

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

    def test_the_bundle_of_a_session_names_neither_the_users_folders_nor_her(self):
        home = os.path.join(self.home, "home", USER)
        damage_stored_files(home)
        listen = free_udp_port()
        args = ["--local", "--profile-id", "1", "--local-proxy-listen", "127.0.0.1:%d" % listen,
                "--local-proxy-destination", "127.0.0.1:%d" % self.game_server.port,
                "--local-api-url", self.plane.base_url, "--local-api-token", "local-token",
                "--notification-app-id", "lumisk.desktop", "--ui-exe-path", "/opt/tolv-desktop/tolv-desktop"]
        service = self.start(home=home, wrapper=self.wrapper, extra_args=args,
                             env_overrides={"HOME": home, "USER": USER, "LOGNAME": USER})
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

        # The recipe: the service's own log names her folders and her, kept-aside files too.
        for line in ("stored file unreadable; kept aside", "desktop refresh token load failed"):
            self.assertIn(line, log)
        self.assertGreater(log.count(USER), 6)

        self.assertEqual(len(self.storage.puts), 1)
        path, body = self.storage.puts[0]
        self.assertEqual(path, "/bundles/b1?sig=1")
        self.assertEqual(len(self.plane.grant_requests), 1)
        grant_request = repr(self.plane.grant_requests[0])
        archive = zipfile.ZipFile(io.BytesIO(body))
        self.assertIsNone(archive.testzip())
        self.assertEqual(archive.comment, b"")
        texts = {info.filename: archive.read(info).decode("utf-8", "replace") for info in archive.infolist()}
        for where, text in [("grant request", grant_request), ("entry names", " ".join(texts))] + list(texts.items()):
            for private in ("/home/", home.lower(), "maria", "schmidt"):
                at = text.lower().find(private)
                self.assertEqual(at, -1, "%s in %s: %s" % (private, where, text[max(0, at - 200):at + 200]))
        # Her kept-aside files are still known by their names.
        service_log = "\n".join(text for name, text in texts.items() if name.startswith("tolv-service_"))
        for kept in ("path=[data-dir]/preferences.sqlite3 ", "path=[data-dir]/registry/HKEY_CURRENT_USER ",
                     "kept aside as [config-dir]/TOLV/credentials/%s.unreadable-" % CREDENTIAL):
            self.assertTrue(kept in service_log, kept)


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main(verbosity=2)
