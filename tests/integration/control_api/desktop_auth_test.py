"""The desktop sign-in of a started tolv-service, driven through its six local API methods
by an independent gRPC client, with the OAuth issuer's token and user-information
endpoints played by a fake on 127.0.0.1; also on a small file system of its own that a
test fills.

Usage: desktop_auth_test.py <tolv-service>
"""

import base64
import errno
import json
import os
import stat
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import grpc

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, field_varint, parse_fields  # noqa: E402
from service_process import ServiceTestCase, json_answer, wait_for  # noqa: E402

# Fault net only: a healthy run takes a fraction of it.
WAIT = 20
CREDENTIAL = "lumisk.desktop%2Fclerk-oauth-refresh-token"


def jwt(claims):
    payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return "eyJhbGciOiJSUzI1NiJ9." + payload + ".c2lnbmF0dXJl"


class FakeIssuer:
    """POST /tenant/oauth/token and GET /tenant/oauth/userinfo: answers from a script (the
    last one repeats), every request recorded."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.token_answers = []
        issuer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                with issuer.lock:
                    issuer.requests.append(("POST", self.path, dict(self.headers), body))
                    answer = issuer.token_answers[0] if len(issuer.token_answers) == 1 else \
                        issuer.token_answers.pop(0)
                json_answer(self, *answer)

            def do_GET(self):
                with issuer.lock:
                    issuer.requests.append(("GET", self.path, dict(self.headers), ""))
                json_answer(self, 200, {"public_metadata": {"roles": ["dev"]}})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/tenant" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def script(self, *answers):
        with self.lock:
            self.token_answers = list(answers)

    def posts(self):
        with self.lock:
            return [r for r in self.requests if r[0] == "POST"]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def oauth_config(issuer_url, api_base_url="http://127.0.0.1:9/", client_id="desktop-client"):
    return (field_bytes(1, client_id) + field_bytes(2, issuer_url) + field_bytes(3, "app://cb") +
            field_bytes(4, "openid offline_access") + field_bytes(5, api_base_url))


class SmallFileSystem:
    """A tmpfs of `size` at `mount_point`, seen only in a mount namespace of its own that a
    sleeping process holds: services are started in it through nsenter (`wrapper`), and this
    process reaches its files through /proc/<holder>/root. Skips the test where the
    namespace cannot be made (it needs root)."""

    def __init__(self, test, mount_point, size="2m"):
        if os.geteuid() != 0:
            test.skipTest("a tmpfs in a mount namespace of its own needs root")
        os.makedirs(mount_point)
        self.mount_point = mount_point
        script = 'mount -t tmpfs -o size=%s,mode=0700 tmpfs "$1" && echo ready && exec sleep 3600' % size
        self.holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                        mount_point], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            self.holder.kill()
            _, err = self.holder.communicate()
            test.skipTest("no tmpfs in a mount namespace of its own: " + err.strip())
        test.addCleanup(self.close)
        self.wrapper = ["nsenter", "-t", str(self.holder.pid), "-m", "--"]

    def path(self, *parts):
        return os.path.join("/proc/%d/root%s" % (self.holder.pid, self.mount_point), *parts)

    def fill(self):
        with open(self.path("filler"), "wb", buffering=0) as f:
            try:
                while f.write(b"\0" * 65536):
                    pass
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise

    def free(self):
        os.remove(self.path("filler"))

    def close(self):
        self.holder.kill()
        self.holder.communicate()


def status_of(fields):
    """The DesktopAuthStatus of a GetDesktopAuthStatusResponse, as a tuple."""
    s = parse_fields(fields[1][0])
    return (bool(s.get(1, [0])[0]), s.get(2, [b""])[0].decode(), s.get(5, [b""])[0].decode())


class DesktopAuth(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.issuer = FakeIssuer()

    def tearDown(self):
        self.issuer.stop()
        super().tearDown()

    def credential(self):
        path = os.path.join(self.home, "config", "TOLV", "credentials", CREDENTIAL)
        if not os.path.exists(path):
            return None
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, encoding="utf-8") as f:
            return f.read()

    def config_file(self):
        path = os.path.join(self.home, "data", "desktop-auth.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def forced_refresh(self, service):
        """GetDesktopAuthAccessToken with force_refresh, asked again while refreshes are spaced."""
        deadline = time.monotonic() + WAIT
        while True:
            try:
                return service.unary("GetDesktopAuthAccessToken", field_varint(2, 1))
            except grpc.RpcError as e:
                deferred = e.code() == grpc.StatusCode.FAILED_PRECONDITION and \
                    e.details() == "desktop token refresh deferred"
                if not deferred or time.monotonic() > deadline:
                    raise
            time.sleep(0.1)

    def test_sign_in_refresh_restart_and_sign_out(self):
        service = self.start()
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (False, "", ""))
        first_items = []
        first_stream = service.stream("WatchDesktopAuthStatus", timeout=60)
        first_reader = threading.Thread(target=lambda: first_items.extend(first_stream), daemon=True)
        first_reader.start()
        # The watch's first item is the status it opened on: anything changed before it arrives
        # would be the first item instead.
        wait_for(lambda: first_items, "the first watch's opening status")

        # Refusals: status 3 with the validation's text.
        self.assertEqual(service.refused("ConfigureDesktopAuth"),
                         (grpc.StatusCode.INVALID_ARGUMENT, "desktop oauth config is required"))
        self.assertEqual(
            service.refused("ConfigureDesktopAuth", field_bytes(1, oauth_config("http://issuer.example/"))),
            (grpc.StatusCode.INVALID_ARGUMENT, "issuer_url must use https unless the host is loopback"))

        now = int(time.time())
        first = jwt({"sub": "user-1", "exp": now + 3600, "sid": "s1"})
        install = (field_bytes(1, oauth_config(self.issuer.url)) + field_bytes(2, first) + field_bytes(4, "user-1") +
                   field_bytes(8, "rt-1") + field_bytes(9, "install-1"))
        self.assertEqual(status_of(service.unary("InstallDesktopAuthSession", install)), (True, "user-1", "install-1"))
        self.assertEqual(self.credential(), "rt-1")
        self.assertEqual(self.config_file(), json.dumps(
            {"client_id": "desktop-client", "issuer_url": self.issuer.url, "redirect_uri": "app://cb",
             "scopes": "openid offline_access", "api_base_url": "http://127.0.0.1:9"}, separators=(",", ":")))

        # A deadline at the token's expiry is not met: one refresh at the issuer.
        second = jwt({"sub": "user-1", "exp": now + 7200})
        self.issuer.script((200, {"access_token": second, "refresh_token": "rt 2", "token_type": "bearer"}))
        answer = service.unary("GetDesktopAuthAccessToken", field_varint(1, now + 3600))
        self.assertEqual(answer, {1: [second.encode()], 2: [b"user-1"], 3: [now + 7200]})
        posts = self.issuer.posts()
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0][1], "/tenant/oauth/token")
        self.assertEqual(urllib.parse.parse_qs(posts[0][3]),
                         {"grant_type": ["refresh_token"], "client_id": ["desktop-client"],
                          "refresh_token": ["rt-1"]})
        self.assertEqual(self.credential(), "rt 2")
        # A blank refused token counts as none: the stored token comes back without a request.
        again = service.unary("GetDesktopAuthAccessToken", field_varint(1, now) + field_bytes(3, "  "))
        self.assertEqual(again[1], [second.encode()])
        self.assertEqual(len(self.issuer.posts()), 1)
        self.shut_down(service)
        first_reader.join(WAIT)
        self.assertEqual([status_of({1: [item]}) for item in first_items],
                         [(False, "", ""), (True, "user-1", "install-1"), (True, "user-1", "install-1")],
                         "the status before, the install, the refresh")

        # After a restart the stored refresh token signs in again (the service's own
        # control-plane clients may ask for a session first).
        third = jwt({"sub": "user-1", "exp": now + 9000})
        self.issuer.script((200, {"access_token": third}))
        service = self.start()
        self.assertTrue(status_of(service.unary("GetDesktopAuthStatus"))[0])
        self.assertEqual(service.unary("GetDesktopAuthAccessToken", field_varint(1, now + 8000))[1], [third.encode()])
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (True, "user-1", ""))
        # A dead refresh token signs out: no token, no error, the credential gone. The
        # refresh just made spaces out the next one: the forced one is asked until it goes.
        self.issuer.script((400, {"error": "INVALID_GRANT"}))
        self.assertEqual(self.forced_refresh(service), {})
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (False, "", ""))
        self.assertIsNone(self.credential())

        self.assertEqual(status_of(service.unary("InstallDesktopAuthSession", install)), (True, "user-1", "install-1"))
        items = []
        stream = service.stream("WatchDesktopAuthStatus", timeout=60)
        reader = threading.Thread(target=lambda: items.extend(stream), daemon=True)
        reader.start()
        wait_for(lambda: items, "the second watch's opening status")
        self.assertEqual(service.unary("ClearDesktopAuthSession"), {})
        self.assertIsNone(self.credential())
        self.assertIsNone(self.config_file())
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (False, "", ""))
        deadline = time.monotonic() + WAIT
        while len(items) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.shut_down(service)
        reader.join(WAIT)
        seen = [status_of({1: [item]}) for item in items]
        self.assertEqual(seen[0], (True, "user-1", "install-1"))
        self.assertEqual(seen[-1], (False, "", ""))

        log = service.log()
        self.assertEqual(log.count("desktop auth session installed"), 1)
        self.assertEqual(log.count("desktop auth session cleared"), 1)
        for secret in (first, second, third, "rt-1", "rt 2"):
            self.assertNotIn(secret, log)

    def test_a_configuration_that_cannot_be_written_changes_nothing(self):
        """The data, XDG data and XDG config folders on a 2 MB file system that fills up: a
        configuration for another client is refused with the write's error and signs nobody
        out, neither then nor after a restart."""
        small = SmallFileSystem(self, os.path.join(self.home, "small"))
        env = {"CORVAN_SERVICE_DATA_DIR": os.path.join(small.mount_point, "data"),
               "XDG_DATA_HOME": small.mount_point,
               "XDG_CONFIG_HOME": os.path.join(small.mount_point, "config")}

        def credential():
            with open(small.path("config", "TOLV", "credentials", CREDENTIAL), encoding="utf-8") as f:
                return f.read()

        def data_files():
            return sorted(os.listdir(small.path("data")))

        service = self.start(wrapper=small.wrapper, env_overrides=env)
        now = int(time.time())
        install = (field_bytes(1, oauth_config(self.issuer.url)) +
                   field_bytes(2, jwt({"sub": "user-1", "exp": now + 3600})) + field_bytes(4, "user-1") +
                   field_bytes(8, "RT-FIRST") + field_bytes(9, "install-1"))
        self.assertEqual(status_of(service.unary("InstallDesktopAuthSession", install)), (True, "user-1", "install-1"))
        self.assertEqual(credential(), "RT-FIRST")
        with open(small.path("data", "desktop-auth.json"), encoding="utf-8") as f:
            stored = f.read()
        files = data_files()

        small.fill()
        longer = oauth_config(self.issuer.url, client_id="desktop-client-with-a-longer-id")
        self.assertEqual(service.refused("ConfigureDesktopAuth", field_bytes(1, longer)),
                         (grpc.StatusCode.INVALID_ARGUMENT,
                          "write desktop auth config: No space left on device (os error 28)"))
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (True, "user-1", "install-1"))
        self.assertEqual(credential(), "RT-FIRST")
        with open(small.path("data", "desktop-auth.json"), encoding="utf-8") as f:
            self.assertEqual(f.read(), stored)
        self.assertEqual(data_files(), files, "no temporary file left")
        small.free()
        self.shut_down(service)

        # The stored token signs in again, with the stored client.
        self.issuer.script((200, {"access_token": jwt({"sub": "user-1", "exp": now + 7200})}))
        service = self.start(wrapper=small.wrapper, env_overrides=env)
        self.assertTrue(status_of(service.unary("GetDesktopAuthStatus"))[0])
        self.assertEqual(service.unary("GetDesktopAuthAccessToken", field_varint(1, now + 3600))[2], [b"user-1"])
        self.assertEqual(urllib.parse.parse_qs(self.issuer.posts()[-1][3]),
                         {"grant_type": ["refresh_token"], "client_id": ["desktop-client"],
                          "refresh_token": ["RT-FIRST"]})
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (True, "user-1", ""))
        self.assertEqual(credential(), "RT-FIRST")
        self.shut_down(service)


if __name__ == "__main__":
    DesktopAuth.binary = sys.argv.pop(1)
    unittest.main()
