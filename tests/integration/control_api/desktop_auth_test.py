"""The desktop sign-in of a started tolv-service, driven through its six local API methods
by an independent gRPC client, with the OAuth issuer's token and user-information
endpoints played by a fake on 127.0.0.1; also on a small file system of its own that a
test fills, and killed or abandoned in the middle of its changes.

Usage: desktop_auth_test.py <tolv-service>
TOLV_SIGN_IN_KILLS=<n> sets the number of random kills (12 by default).
"""

import base64
import errno
import json
import os
import random
import shutil
import signal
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
from grpc_test_util import PREFIX, field_bytes, field_varint, parse_fields  # noqa: E402
from service_process import ServiceTestCase, json_answer, wait_for  # noqa: E402

# Fault net only: a healthy run takes a fraction of it.
WAIT = 20
CREDENTIAL = "lumisk.desktop%2Fclerk-oauth-refresh-token"
# Desktop messaging on (these variables and the app id): a sign-out then waits for its
# DELETE of the device's registration.
MESSAGING_ENV = {"CORVAN_AIRSHIP_ENABLED": "true", "CORVAN_AIRSHIP_ENV": "dev",
                 "CORVAN_AIRSHIP_APP_KEY": "TestProjectKey_abc-123"}
MESSAGING_ARGS = ["--notification-app-id", "lumisk.desktop"]
REGISTRATION = "/v1/client/messaging/registration"
# The longest the fake issuer holds the user information: shorter than the service's 30 s for
# an issuer request, so that a service waiting for it gets the answer; a healthy one never waits.
USERINFO_HOLD = 20


def jwt(claims):
    payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return "eyJhbGciOiJSUzI1NiJ9." + payload + ".c2lnbmF0dXJl"


class FakeIssuer:
    """POST /tenant/oauth/token and GET /tenant/oauth/userinfo: answers from a script (the
    last one repeats), every request recorded; the user information once `userinfo_go` is set
    (it is, unless a test clears it), or USERINFO_HOLD seconds after it was asked."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.token_answers = []
        self.userinfo_go = threading.Event()
        self.userinfo_go.set()
        self.userinfo_answered = 0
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
                issuer.userinfo_go.wait(USERINFO_HOLD)
                with issuer.lock:
                    issuer.userinfo_answered += 1
                try:
                    json_answer(self, 200, {"public_metadata": {"roles": ["dev"]}})
                except OSError:  # the service gave up on it, or was stopped
                    pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/tenant" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def script(self, *answers):
        with self.lock:
            self.token_answers = list(answers)

    def posts(self):
        with self.lock:
            return [r for r in self.requests if r[0] == "POST"]

    def userinfo_requests(self):
        with self.lock:
            return sum(1 for r in self.requests if r[0] == "GET")

    def userinfo_answers(self):
        with self.lock:
            return self.userinfo_answered

    def stop(self):
        self.userinfo_go.set()
        self.server.shutdown()
        self.server.server_close()


class LoopbackApi:
    """The control plane on 127.0.0.1: every request answered `status` at once, its path
    recorded; but the DELETE of the registration, as desktop messaging sends it at sign-out,
    answered after `delay` seconds (a test may change it), longer than the service waits for
    it. `on_delete`, when set, is called as that DELETE arrives."""

    def __init__(self, status, delay=0):
        self.deleted = threading.Event()
        self.delay = delay
        self.on_delete = None
        self.lock = threading.Lock()
        self.paths = []
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with api.lock:
                    api.paths.append(self.path)
                if self.command == "DELETE" and self.path == REGISTRATION:
                    if api.on_delete:
                        api.on_delete()
                    api.deleted.set()
                    time.sleep(api.delay)
                try:
                    json_answer(self, status, {})
                except OSError:  # the service gave up on it, or was killed
                    pass

            do_GET = do_PUT = do_POST = do_DELETE = answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def asked(self, path):
        with self.lock:
            return any(p.startswith(path) for p in self.paths)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def credential_parts(raw):
    """The token and the comment of a credential file: the byte 0xFF, the comment, a line
    feed and the token; or the token alone, as an earlier build wrote it."""
    if raw.startswith(b"\xff"):
        comment, _, token = raw[1:].partition(b"\n")
        return token.decode(), comment.decode()
    return raw.decode(), ""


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

    def credential(self, home=None):
        """The stored refresh token, without its comment, of the service of `home` (the test's
        own by default)."""
        path = os.path.join(home or self.home, "config", "TOLV", "credentials", CREDENTIAL)
        if not os.path.exists(path):
            return None
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            return credential_parts(f.read())[0]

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
            with open(small.path("config", "TOLV", "credentials", CREDENTIAL), "rb") as f:
                return credential_parts(f.read())[0]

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

    def test_a_wrong_credentials_folder_is_put_right_by_the_next_sign_in(self):
        """The credentials folder opened to others (a backup restore, "chmod -R"), replaced by
        a link or a file, or another user's: the next sign-in works, with no restart."""
        folder = os.path.join(self.home, "config", "TOLV", "credentials")
        elsewhere = os.path.join(self.home, "elsewhere")

        def opened(path):
            subprocess.run(["chmod", "-R", "0755", path], check=True)

        def linked(path):
            os.rename(path, elsewhere)
            os.symlink(elsewhere, path)

        def a_file(path):
            shutil.rmtree(path)
            with open(path, "w") as f:
                f.write("x")

        def another_users(path):
            os.chown(path, 65534, 65534)

        cases = [("opened to others", opened), ("a link", linked), ("a file", a_file)]
        if os.geteuid() == 0:
            cases.append(("another user's", another_users))
        service = self.start()

        def sign_in(number):
            install = (field_bytes(1, oauth_config(self.issuer.url)) +
                       field_bytes(2, jwt({"sub": "user-1", "exp": int(time.time()) + 3600})) +
                       field_bytes(4, "user-1") + field_bytes(8, "rt-%d" % number) +
                       field_bytes(9, "install-%d" % number))
            return status_of(service.unary("InstallDesktopAuthSession", install))

        self.assertEqual(sign_in(0), (True, "user-1", "install-0"))
        for number, (name, plant) in enumerate(cases, 1):
            with self.subTest(name):
                plant(folder)
                token = "rt-%d" % number
                self.assertEqual(sign_in(number), (True, "user-1", "install-%d" % number))
                info = os.lstat(folder)
                self.assertTrue(stat.S_ISDIR(info.st_mode))
                self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o700, os.geteuid()))
                self.assertEqual(self.credential(), token)
        self.shut_down(service)
    def test_a_stop_while_the_user_information_is_held_keeps_the_rotated_token(self):
        """Signed in with "rt-1"; the API base refuses the app bootstrap with 401, so the policy
        refresh forces a token refresh; the issuer answers it with "rt-2" and holds the user
        information until the service has ended (or, should it wait for it, until it gives up).
        SIGTERM while it is held ends the service with status 0 before the answer, and "rt-2" is
        stored, every run."""
        api = LoopbackApi(401)
        self.addCleanup(api.stop)
        runs = int(os.environ.get("TOLV_ROTATION_STOPS", "3"))
        for run in range(runs):
            with self.subTest(run=run):
                self.issuer.userinfo_go.clear()
                home = os.path.join(self.home, "run-%d" % run)
                now = int(time.time())
                self.issuer.script((200, {"access_token": jwt({"sub": "user-1", "exp": now + 7200}),
                                          "refresh_token": "rt-2"}))
                service = self.start(home=home)
                asked = self.issuer.userinfo_requests()
                install = (field_bytes(1, oauth_config(self.issuer.url, api.url)) +
                           field_bytes(2, jwt({"sub": "user-1", "exp": now + 3600})) + field_bytes(4, "user-1") +
                           field_bytes(8, "rt-1") + field_bytes(9, "install-1"))
                self.assertEqual(status_of(service.unary("InstallDesktopAuthSession", install)),
                                 (True, "user-1", "install-1"))
                wait_for(lambda: api.asked("/v1/app-bootstrap"), "the policy refresh refused", WAIT)
                wait_for(lambda: self.issuer.userinfo_requests() > asked, "the held user information", WAIT)
                answered = self.issuer.userinfo_answers()
                os.kill(service.pid, signal.SIGTERM)
                sent = time.monotonic()
                # A stop that waits for the user information ends after the issuer's hold.
                status = service.proc.wait(timeout=USERINFO_HOLD + WAIT)
                took = time.monotonic() - sent
                service.wait()
                sys.stderr.write("run %d: stopped in %.2f s\n" % (run, took))
                self.assertEqual(status, 0, service.log()[-4000:] + service.err())
                self.assertEqual(self.issuer.userinfo_answers(), answered, "the stop waited for the user information")
                self.assertEqual(self.credential(home), "rt-2")
                self.issuer.userinfo_go.set()
                wait_for(lambda: self.issuer.userinfo_answers() == self.issuer.userinfo_requests(),
                         "the held user information let go", WAIT)

    def test_a_start_over_another_data_folder_keeps_the_sign_in(self):
        """A start with another CORVAN_SERVICE_DATA_DIR and the same config folder reads signed
        out and leaves the credential alone; back on the usual folder the user is signed in and
        the stored token refreshes."""
        service = self.start()
        self.assertEqual(self.sign_in(service, 1), (True, "user-1", "install-1"))
        self.shut_down(service)

        other = self.start(env_overrides={"CORVAN_SERVICE_DATA_DIR": os.path.join(self.home, "other-data")})
        self.assertEqual(status_of(other.unary("GetDesktopAuthStatus")), (False, "", ""))
        self.assertEqual(self.credential(), "RT-1")
        self.shut_down(other)
        self.assertNotIn("desktop refresh token discarded", other.log())
        self.assertEqual(self.credential(), "RT-1")

        # (The service's own control-plane clients may refresh first.)
        self.issuer.script((200, {"access_token": jwt({"sub": "user-1", "exp": int(time.time()) + 7200})}))
        service = self.start()
        self.assertTrue(status_of(service.unary("GetDesktopAuthStatus"))[0])
        self.assertEqual(self.refreshed_with(service), "RT-1")
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (True, "user-1", ""))
        self.shut_down(service)

    # -- Damaged sign-in files ------------------------------------------------------------

    def credentials_folder(self):
        return os.path.join(self.home, "config", "TOLV", "credentials")

    def credential_path(self):
        return os.path.join(self.credentials_folder(), CREDENTIAL)

    def kept_aside(self, path):
        """The kept-aside copies of `path`, beside it."""
        folder, name = os.path.split(path)
        return sorted(n for n in os.listdir(folder) if n.startswith(name + ".unreadable-"))

    def sign_in(self, service, number):
        """An InstallDesktopAuthSession with refresh token "RT-<number>", its status."""
        install = (field_bytes(1, oauth_config(self.issuer.url)) +
                   field_bytes(2, jwt({"sub": "user-1", "exp": int(time.time()) + 3600})) +
                   field_bytes(4, "user-1") + field_bytes(8, "RT-%d" % number) +
                   field_bytes(9, "install-%d" % number))
        return status_of(service.unary("InstallDesktopAuthSession", install))

    def refreshed_with(self, service):
        """The refresh token a forced refresh sent, None when it sent nothing (and answered no
        token)."""
        self.issuer.script((200, {"access_token": jwt({"sub": "user-1", "exp": int(time.time()) + 7200})}))
        before = len(self.issuer.posts())
        answer = self.forced_refresh(service)
        posts = self.issuer.posts()[before:]
        if not posts:
            self.assertEqual(answer, {}, "no request, no token")
            return None
        self.assertEqual(len(posts), 1)
        return urllib.parse.parse_qs(posts[0][3])["refresh_token"][0]

    def test_a_damaged_credential_signs_out_sends_nothing_and_never_blocks_a_sign_in(self):
        """The credential cut short, overwritten or written by no build of the service: the next
        start is signed out, sends nothing, logs it once and keeps it aside, and the next sign-in
        answers OK at its first attempt. A token alone, as an earlier build stored it, still signs in."""
        cases = [
            ("cut in half", lambda raw: raw[:len(raw) // 2]),
            ("0xFF alone", lambda raw: b"\xff"),
            ("a binding that is not UTF-8", lambda raw: b"\xffRT\xc3(X\n" + raw[raw.index(b"\n") + 1:]),
            ("a token alone that is not UTF-8", lambda raw: b"RT\xc3(X"),
            ("empty", lambda raw: b""),
            ("64 NULs", lambda raw: b"\0" * 64),
            ("0xFF and a line feed", lambda raw: b"\xff\n"),
            ("a binding without a token", lambda raw: raw[:raw.index(b"\n") + 1]),
            ("a token alone holding a line feed", lambda raw: raw[raw.index(b"\n") + 1:] + b"\n"),
            ("a binding that lost its first byte", lambda raw: raw[1:]),
            ("an earlier build's token", None),
        ]
        service = self.start()
        self.assertEqual(self.sign_in(service, 0), (True, "user-1", "install-0"))
        for number, (name, damage) in enumerate(cases, 1):
            with self.subTest(name):
                self.shut_down(service)
                with open(self.credential_path(), "rb") as f:
                    raw = f.read()
                with open(self.credential_path(), "wb") as f:
                    f.write(damage(raw) if damage else b"RT-earlier")
                service = self.start()
                if damage is None:
                    # (The service's own control-plane clients may have refreshed already.)
                    self.assertTrue(status_of(service.unary("GetDesktopAuthStatus"))[0])
                    self.assertEqual(self.refreshed_with(service), "RT-earlier")
                    self.assertEqual(self.sign_in(service, number), (True, "user-1", "install-%d" % number))
                    continue
                self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (False, "", ""))
                self.assertIsNone(self.refreshed_with(service), "nothing sent")
                self.assertEqual(len(self.kept_aside(self.credential_path())), 1)
                self.assertFalse(os.path.lexists(self.credential_path()))
                # Not blocked: configuring the same issuer and client, signing in, refreshing.
                self.assertEqual(status_of(service.unary("ConfigureDesktopAuth",
                                                         field_bytes(1, oauth_config(self.issuer.url)))),
                                 (False, "", ""))
                self.assertEqual(self.sign_in(service, number), (True, "user-1", "install-%d" % number))
                self.assertEqual(self.refreshed_with(service), "RT-%d" % number)
                self.assertEqual(self.kept_aside(self.credential_path()), [], "no token kept aside")
                log = service.log()
                self.assertEqual(log.count("desktop refresh token load failed"), 1, log)
                self.assertIn("kept aside as " + self.credential_path() + ".unreadable-", log)
        self.shut_down(service)

    def test_a_damaged_configuration_signs_out_and_drops_the_token_beside_it(self):
        """desktop-auth.json emptied, overwritten with NULs or cut in half: the next start logs it
        once, keeps it aside, deletes the token beside it and says signed out, as it is; the next
        sign-in answers OK at its first attempt."""
        config = os.path.join(self.home, "data", "desktop-auth.json")
        cases = [
            ("emptied", lambda raw: b""),
            ("NULs of its length", lambda raw: b"\0" * len(raw)),
            ("cut in half", lambda raw: raw[:len(raw) // 2]),
        ]
        service = self.start()
        self.assertEqual(self.sign_in(service, 0), (True, "user-1", "install-0"))
        for number, (name, damage) in enumerate(cases, 1):
            with self.subTest(name):
                self.shut_down(service)
                with open(config, "rb") as f:
                    raw = f.read()
                with open(config, "wb") as f:
                    f.write(damage(raw))
                copies = len(self.kept_aside(config))
                posts = len(self.issuer.posts())
                service = self.start()
                self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (False, "", ""))
                self.assertIsNone(self.credential(), "the token beside it is deleted")
                self.assertEqual(len(self.kept_aside(config)), copies + 1)
                self.assertEqual(service.refused("GetDesktopAuthAccessToken", field_varint(2, 1)),
                                 (grpc.StatusCode.FAILED_PRECONDITION, "desktop oauth configuration is unavailable"))
                self.assertEqual(len(self.issuer.posts()), posts, "nothing sent")
                self.assertEqual(self.sign_in(service, number), (True, "user-1", "install-%d" % number))
                self.assertEqual(self.refreshed_with(service), "RT-%d" % number)
                log = service.log()
                self.assertEqual(log.count("desktop auth config load failed"), 1, log)
                self.assertIn("kept aside as " + config + ".unreadable-", log)
        self.shut_down(service)

    def test_what_takes_the_credentials_place_while_running_never_fails_a_sign_in(self):
        """A link, FIFO, folder or another user's file at the credential's path of a running,
        signed-in service: the next sign-in answers OK at its first attempt, and nothing of it
        (nor a token in it) is left behind."""
        victim = os.path.join(self.home, "victim")
        with open(victim, "w") as f:
            f.write("victim")

        def link(path):
            os.symlink(victim, path)

        def fifo(path):
            os.mkfifo(path)

        def folder(path):
            os.makedirs(os.path.join(path, "inside"))

        def another_users(path):
            with open(path, "w") as f:
                f.write("RT-theirs")
            os.chown(path, 65534, 65534)

        cases = [("a link", link), ("a FIFO", fifo), ("a folder", folder)]
        if os.geteuid() == 0:
            cases.append(("another user's file", another_users))
        service = self.start()
        self.assertEqual(self.sign_in(service, 0), (True, "user-1", "install-0"))
        for number, (name, plant) in enumerate(cases, 1):
            with self.subTest(name):
                os.remove(self.credential_path())
                plant(self.credential_path())
                self.assertEqual(self.sign_in(service, number), (True, "user-1", "install-%d" % number))
                self.assertEqual(self.credential(), "RT-%d" % number)
                self.assertEqual(self.kept_aside(self.credential_path()), [])
        self.assertEqual(self.refreshed_with(service), "RT-%d" % len(cases))
        with open(victim) as f:
            self.assertEqual(f.read(), "victim")
        self.shut_down(service)
        self.assertEqual(service.log().count("desktop refresh token load failed"), len(cases))

    def test_no_kept_aside_credentials_folder_outlives_the_next_sign_in(self):
        """Fifty times a "chown -R" of the credentials folder to another user, each followed by a
        sign-in: every sign-in answers OK at its first attempt, and no folder kept aside, nor
        the refresh token in it, is left."""
        if os.geteuid() != 0:
            self.skipTest("only root can give a folder away")
        tolv = os.path.dirname(self.credentials_folder())
        service = self.start()
        self.assertEqual(self.sign_in(service, 0), (True, "user-1", "install-0"))
        for number in range(1, 51):
            subprocess.run(["chown", "-R", "65534", self.credentials_folder()], check=True)
            self.assertEqual(self.sign_in(service, number), (True, "user-1", "install-%d" % number))
            self.assertEqual(self.kept_aside(self.credentials_folder()), [], "after sign-in %d" % number)
        self.assertEqual(self.credential(), "RT-50")
        held = []
        for folder, _, files in os.walk(tolv):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    if b"RT-" in f.read():
                        held.append(os.path.join(folder, name))
        self.assertEqual(held, [self.credential_path()])
        self.assertEqual(self.refreshed_with(service), "RT-50")
        self.shut_down(service)

    # Two issuers, each with its own client and refresh tokens: a token of one reaching the
    # other is the fault the tests below look for.
    def two_issuers(self):
        issuer_b = FakeIssuer()
        self.addCleanup(issuer_b.stop)
        answer = (200, {"access_token": jwt({"sub": "user-1", "exp": int(time.time()) + 3600})})
        self.issuer.script(answer)
        issuer_b.script(answer)
        return {"A": (self.issuer, "a-1"), "B": (issuer_b, "b-1")}

    def sign_in_request(self, issuers, at, refresh_token, api, install_id="install-1"):
        issuer, client = issuers[at]
        return (field_bytes(1, oauth_config(issuer.url, api_base_url=api, client_id=client)) +
                field_bytes(2, jwt({"sub": "user-1", "exp": int(time.time()) + 3600})) + field_bytes(4, "user-1") +
                field_bytes(8, refresh_token) + field_bytes(9, install_id))

    def configure_request(self, issuers, at, api):
        issuer, client = issuers[at]
        return field_bytes(1, oauth_config(issuer.url, api_base_url=api, client_id=client))

    def sent(self, issuers):
        """Every refresh the issuers received: (issuer, client_id, refresh_token)."""
        out = []
        for name, (issuer, _) in sorted(issuers.items()):
            for post in issuer.posts():
                form = urllib.parse.parse_qs(post[3])
                out.append((name, form["client_id"][0], form["refresh_token"][0]))
        return out

    def assert_never_crossed(self, issuers):
        for name, client, token in self.sent(issuers):
            self.assertEqual((client, token[:3]), (issuers[name][1], "RT" + name),
                             "a refresh token reached an issuer it was not issued by")

    def test_a_configuration_cut_short_sends_the_old_token_nowhere(self):
        """Killed between the new issuer's file and the old token's deletion (the sign-out waits
        for messaging's DELETE): the next start discards the token instead of sending it to the
        new issuer. The service is stopped (SIGSTOP) as its DELETE arrives, so that the sign-out's
        2 s cannot run out before the kill."""
        self.use_environment(MESSAGING_ENV)
        api = LoopbackApi(503, delay=5)
        self.addCleanup(api.stop)
        issuers = self.two_issuers()
        service = self.start(extra_args=MESSAGING_ARGS)
        self.assertEqual(status_of(service.unary("InstallDesktopAuthSession",
                                                 self.sign_in_request(issuers, "B", "RTB-1", api.url))),
                         (True, "user-1", "install-1"))
        api.on_delete = lambda: os.kill(service.pid, signal.SIGSTOP)
        call = service.channel.unary_unary(PREFIX + "ConfigureDesktopAuth", request_serializer=None,
                                           response_deserializer=None)
        pending = call.future(self.configure_request(issuers, "A", api.url), timeout=WAIT)
        self.assertTrue(api.deleted.wait(WAIT), "the sign-out's DELETE")
        service.kill()
        self.assertEqual(json.loads(self.config_file())["client_id"], "a-1")
        self.assertEqual(self.credential(), "RTB-1")
        self.assertIsNotNone(pending.exception())

        service = self.start(extra_args=MESSAGING_ARGS)
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (False, "", ""))
        self.assertEqual(self.forced_refresh(service), {})
        self.assertEqual(self.sent(issuers), [])
        self.assertIsNone(self.credential())
        self.shut_down(service)
        self.assertEqual(service.log().count("desktop refresh token discarded"), 1)
        self.assertIn("reason=\"bound to another issuer or client\"", service.log())

    def test_an_abandoned_configuration_still_runs_to_its_end(self):
        """A client that gives up on ConfigureDesktopAuth while the sign-out waits for messaging
        leaves no half-made change: the old token goes all the same. The service is stopped
        (SIGSTOP) as its DELETE arrives and goes on once the old token was seen still there, so
        that the sign-out's 2 s cannot run out before that look."""
        self.use_environment(MESSAGING_ENV)
        api = LoopbackApi(503, delay=5)
        self.addCleanup(api.stop)
        issuers = self.two_issuers()
        service = self.start(extra_args=MESSAGING_ARGS)
        service.unary("InstallDesktopAuthSession", self.sign_in_request(issuers, "B", "RTB-1", api.url))
        api.on_delete = lambda: os.kill(service.pid, signal.SIGSTOP)
        with self.assertRaises(grpc.RpcError) as abandoned:
            service.unary_raw("ConfigureDesktopAuth", self.configure_request(issuers, "A", api.url), timeout=0.8)
        self.assertEqual(abandoned.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        self.assertTrue(api.deleted.wait(WAIT), "the sign-out's DELETE")
        self.assertEqual(self.credential(), "RTB-1", "still waiting for messaging")
        os.kill(service.pid, signal.SIGCONT)
        wait_for(lambda: self.credential() is None, "the old token's deletion")
        wait_for(lambda: status_of(service.unary("GetDesktopAuthStatus")) == (False, "", ""), "the sign-out")
        self.assertEqual(self.forced_refresh(service), {})
        self.shut_down(service)

        service = self.start(extra_args=MESSAGING_ARGS)
        self.assertEqual(json.loads(self.config_file())["client_id"], "a-1")
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (False, "", ""))
        self.assertEqual(self.forced_refresh(service), {})
        self.assertEqual(self.sent(issuers), [])
        self.shut_down(service)

    def found_after_restart(self, service, issuers):
        """(issuer of the configuration file, refresh token a forced refresh sent), the token
        None when the service is signed out; (None, None) without a file."""
        config = self.config_file()
        if config is None:
            return None, None
        posts_before = len(self.sent(issuers))
        if self.forced_refresh(service):
            refreshed = self.sent(issuers)[posts_before:]
            self.assertTrue(refreshed, "a token without a refresh")
            return refreshed[-1][0], refreshed[-1][2]
        return ("A" if json.loads(config)["client_id"] == "a-1" else "B"), None

    def test_random_kills_never_cross_issuers_nor_lose_an_answered_sign_in(self):
        """Sign-ins and configurations between two issuers, one after another, killed at a
        random moment; each restart refreshes what it found. A token only ever reaches its own
        issuer with its own client, and the last sign-in answered OK before a kill is the one
        found after it."""
        self.use_environment(MESSAGING_ENV)
        api = LoopbackApi(503, delay=5)
        self.addCleanup(api.stop)
        issuers = self.two_issuers()
        seed = int(os.environ.get("TOLV_SIGN_IN_SEED", str(random.randrange(1 << 30))))
        rng = random.Random(seed)
        runs = int(os.environ.get("TOLV_SIGN_IN_KILLS", "12"))
        counts = {"install": 0, "configure": 0, "crossed": 0, "lost": 0}
        serial = [0]
        # What a restart may find: (issuer of the file, refresh token it refreshes with), the
        # token None when signed out.
        allowed = {(None, None)}
        for run in range(runs):
            service = self.start(extra_args=MESSAGING_ARGS)
            found = self.found_after_restart(service, issuers)
            crossed = [r for r in self.sent(issuers) if (r[1], r[2][:3]) != (issuers[r[0]][1], "RT" + r[0])]
            counts["crossed"] += bool(crossed)
            counts["lost"] += found not in allowed
            self.assertEqual(crossed, [], "seed %d, run %d" % (seed, run))
            self.assertIn(found, allowed, "seed %d, run %d" % (seed, run))
            for issuer, _ in issuers.values():
                with issuer.lock:
                    issuer.requests.clear()

            # The loop of changes, until the kill ends it. A slow messaging API holds each
            # sign-out of a signed-in user for its 2 s; a quick one lets many changes through.
            api.delay = rng.choice((0, 5))
            state = {"model": found, "in_flight": None}

            ops = random.Random(rng.randrange(1 << 30))

            def changes():
                while True:
                    at = ops.choice("AB")
                    model = state["model"]
                    if ops.random() < 0.5:
                        serial[0] += 1
                        token = "RT%s-%d" % (at, serial[0])
                        after = (at, token)
                        request = ("InstallDesktopAuthSession",
                                   self.sign_in_request(issuers, at, token, api.url, "install-%d" % serial[0]))
                        kind = "install"
                    else:
                        after = (at, model[1] if model[0] == at else None)
                        request = ("ConfigureDesktopAuth", self.configure_request(issuers, at, api.url))
                        kind = "configure"
                    state["in_flight"] = (kind, after)
                    try:
                        service.unary_raw(*request, timeout=WAIT)
                    except grpc.RpcError:
                        return
                    state["model"] = after
                    state["in_flight"] = None

            worker = threading.Thread(target=changes, daemon=True)
            worker.start()
            time.sleep(rng.uniform(0.1, 1.2))
            service.proc.kill()
            worker.join(WAIT)
            service.wait()
            before = state["model"]
            allowed = {before}
            if state["in_flight"]:
                kind, after = state["in_flight"]
                counts[kind] += 1
                # Cut short: as before or as after; a sign-in cut between its token and its file
                # is signed out beside the file it found.
                allowed |= {after, (before[0], None)} if kind == "install" else {after}
        if "TOLV_SIGN_IN_KILLS" in os.environ:
            sys.stderr.write("random kills: %d runs (seed %d), cut short: %d sign-ins, %d configurations; "
                             "crossed pairs: %d, lost answered sign-ins: %d\n" %
                             (runs, seed, counts["install"], counts["configure"], counts["crossed"], counts["lost"]))


if __name__ == "__main__":
    DesktopAuth.binary = sys.argv.pop(1)
    unittest.main()
