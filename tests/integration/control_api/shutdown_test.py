"""Stopping a signed-in tolv-service whose outside never answers.

Every outside address the README names (the sign-in's OAuth issuer and API base, which the
telemetry, desktop messaging, the runtime's control plane and the other clients of the control
plane use; GrowthBook; the three geolocation services; Mixpanel; Sentry, with a crash record
planted so that a report goes out at start) points at a server on 127.0.0.1 that accepts every
connection, reads what comes and never answers. Where the test may give the service a resolver
of its own (as root: a mount namespace whose /etc/resolv.conf names a loopback address where a
UDP socket reads the queries and never answers), the addresses are names instead. SIGTERM once
every request is out (the sign-in's, made 2 s after the start), or while a telemetry policy
refresh is under way, ends the process with status 0, with no policy refresh failed by its own
time-out meanwhile. The stop's time (2 s at most) is printed; the test bounds it only as a
fault net, where a stop that waited for the outside would take far longer (the issuer's 30 s, a
lookup the silent resolver holds for minutes).

Usage: shutdown_test.py <tolv-service>
"""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, field_varint  # noqa: E402
from desktop_auth_test import MESSAGING_ARGS, MESSAGING_ENV, jwt, oauth_config, status_of  # noqa: E402
from service_process import ServiceTestCase, wait_for as wait_until  # noqa: E402

# Fault net only: a healthy run takes a fraction of it.
WAIT = 60
# Fault net only: the service ends within 2 s of SIGTERM, the sanitized build on loaded cores
# within 3. A stop that waits for the issuer (30 s) or for a lookup the silent resolver holds
# (150 s) takes longer.
STOP_LIMIT = 20
# The first refresh of the telemetry policy gives up after the telemetry client's 5 s.
REFRESH_FAILED = "session telemetry policy refresh failed"
PENDING_CRASH = "SIGSEGV (11)\n"


def wait_for(condition, what):
    wait_until(condition, what, WAIT)


class SilentServer:
    """Accepts every connection on 127.0.0.1 and keeps it open; notes the first bytes each
    connection sends (a request line, or a TLS hello); never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.heads = []
        self.connections = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        first = True
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            if first:
                with self.lock:
                    self.heads.append(data[:80])
                first = False

    def count(self, prefix):
        with self.lock:
            return sum(1 for head in self.heads if head.startswith(prefix))

    def stop(self):
        self.sock.close()
        with self.lock:
            for conn in self.connections:
                conn.close()


class SilentResolver:
    """A name server on a loopback address of its own (port 53: root only) that reads every
    query and never answers, and the resolv.conf that names it."""

    def __init__(self, home):
        self.address = "127.53.%d.%d" % (random.randint(1, 254), random.randint(1, 254))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 53))
        self.lock = threading.Lock()
        self.names = []
        self.resolv_conf = os.path.join(home, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            # The longest glibc allows: a lookup left hanging outlasts any stop's fault net.
            f.write("nameserver %s\noptions timeout:30 attempts:5\n" % self.address)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            try:
                query, _ = self.sock.recvfrom(4096)
            except OSError:
                return
            labels, at = [], 12
            while at < len(query) and query[at] != 0:
                labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
                at += 1 + query[at]
            with self.lock:
                self.names.append(".".join(labels))

    def count(self, name):
        with self.lock:
            return self.names.count(name)

    def wrapper(self):
        """What starts the service in a mount namespace that sees this resolver's resolv.conf."""
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', self.resolv_conf]

    def stop(self):
        self.sock.close()


class LoopbackTarget:
    """Every outside address at the silent server."""

    def __init__(self, test):
        self.server = SilentServer()
        test.addCleanup(self.server.stop)
        origin = "127.0.0.1:%d" % self.server.port
        self.issuer = "http://%s/tenant" % origin
        self.api = "http://%s/" % origin
        self.environment = {
            "CORVAN_GROWTHBOOK_FEATURES_URL": "http://%s/api/features/sdk-shutdown" % origin,
            "CORVAN_GEO_PRIMARY_URL": "http://" + origin,
            "CORVAN_GEO_FALLBACK_URL": "http://" + origin,
            "CORVAN_GEO_DESTINATION_URL": "http://" + origin,
            "CORVAN_MIXPANEL_API_HOST": "https://" + origin,
            "CORVAN_SENTRY_DSN": "http://key@%s/1" % origin,
        }
        self.wrapper = []

    def asked(self, what):
        """Whether the request `what` (a key of ASKED) went out."""
        return self.server.count(self.ASKED[what]) > 0

    def policy_refreshes(self):
        return self.server.count(b"GET /v1/app-bootstrap ")

    ASKED = {"policy": b"GET /v1/app-bootstrap ", "token": b"POST /tenant/oauth/token ",
             "flags": b"GET /api/features/sdk-shutdown ", "geo": b"GET /json/ ",
             "crash report": b"POST /api/1/envelope/ ", "messaging": b"PUT /v1/client/messaging/registration ",
             "control plane": b"GET /v1/client/bootstrap"}


class ResolverTarget:
    """Every outside address at a name the service's resolver never answers."""

    def __init__(self, test):
        if os.geteuid() != 0:
            test.skipTest("a resolver of the service's own needs root (port 53 and a mount namespace)")
        if shutil.which("unshare") is None:
            test.skipTest("no unshare(1) to give the service a mount namespace")
        self.resolver = SilentResolver(test.home)
        test.addCleanup(self.resolver.stop)
        probe = subprocess.run(self.resolver.wrapper() + ["cat", "/etc/resolv.conf"], capture_output=True, text=True)
        if probe.returncode != 0 or self.resolver.address not in probe.stdout:
            test.skipTest("no mount namespace with a resolv.conf of its own: " + probe.stderr.strip())
        self.issuer = "https://issuer.silent-outside.test/tenant"
        self.api = "https://api.silent-outside.test/"
        self.environment = {
            "CORVAN_GROWTHBOOK_FEATURES_URL": "https://flags.silent-outside.test/api/features/sdk-shutdown",
            "CORVAN_GEO_PRIMARY_URL": "https://geo.silent-outside.test",
            "CORVAN_GEO_FALLBACK_URL": "http://geo-fallback.silent-outside.test",
            "CORVAN_GEO_DESTINATION_URL": "https://geo-destination.silent-outside.test",
            "CORVAN_MIXPANEL_API_HOST": "https://mixpanel.silent-outside.test",
            "CORVAN_SENTRY_DSN": "https://key@sentry.silent-outside.test/1",
        }
        self.wrapper = self.resolver.wrapper()

    def asked(self, what):
        return self.resolver.count(self.ASKED[what]) > 0

    def policy_refreshes(self):
        return None  # a refresh waits for the lookup under way: nothing more to see

    # The control plane, the messaging and the policy share the API's name.
    ASKED = {"policy": "api.silent-outside.test", "token": "issuer.silent-outside.test",
             "flags": "flags.silent-outside.test", "geo": "geo.silent-outside.test",
             "crash report": "sentry.silent-outside.test", "messaging": "api.silent-outside.test",
             "control plane": "api.silent-outside.test"}


class Shutdown(ServiceTestCase):
    def start_silent(self, target):
        """A service of its own folders (nobody signed in yet) with every outside address at
        `target`."""
        env = dict(MESSAGING_ENV)
        env.update(target.environment)
        env.update({"CORVAN_GROWTHBOOK_ENV": "dev", "CORVAN_MIXPANEL_ENV": "dev", "CORVAN_MIXPANEL_TOKEN": "mp-token",
                    "CORVAN_SENTRY_ENVIRONMENT": "prod", "CORVAN_SENTRY_RELEASE": "1.0.0"})
        home = tempfile.mkdtemp(dir=self.home)
        os.makedirs(os.path.join(home, "data"))
        with open(os.path.join(home, "data", "crash-pending.txt"), "w") as f:
            f.write(PENDING_CRASH)
        return self.start(home=home, wrapper=target.wrapper, extra_args=MESSAGING_ARGS, env_overrides=env)

    def sign_in(self, service, target, user, token_life):
        install = (field_bytes(1, oauth_config(target.issuer, target.api)) +
                   field_bytes(2, jwt({"sub": user, "exp": int(time.time()) + token_life})) +
                   field_bytes(4, user) + field_bytes(8, "rt-" + user))
        self.assertEqual(status_of(service.unary("InstallDesktopAuthSession", install))[:2], (True, user))
        service.unary("SetDesktopNotificationPreferences", field_varint(1, 1))

    def stop_within_margin(self, service, label):
        """SIGTERM; the exit status and how long the service took, printed."""
        os.kill(service.pid, signal.SIGTERM)
        sent = time.monotonic()
        try:
            status = service.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            service.kill()
            self.fail("%s: the service did not stop: %s" % (label, service.log()[-4000:]))
        took = time.monotonic() - sent
        service.wait()
        sys.stderr.write("%s: stopped in %.2f s\n" % (label, took))
        log = service.log()
        self.assertEqual(status, 0, label + ": " + log[-4000:] + service.err())
        self.assertLess(took, STOP_LIMIT, label + ": " + log[-4000:])
        stopped = log[log.find("core shutdown event received"):]
        self.assertIn("signal=SIGTERM", stopped, label)
        self.assertNotIn(REFRESH_FAILED, stopped, label + ": the stop waited for the refresh to fail")

    def test_sigterm_two_seconds_after_the_start(self):
        """With a token that serves (the requests to the API base wait) and with one due for a
        refresh (the refresh at the issuer waits, and every client with it). Signed in 2 s after
        the start, once the start's own requests are out, and stopped as soon as the sign-in's
        are: the policy refresh then has most of its 5 s ahead, more than the stop's steps before
        it cancels the refresh (the server's drain, the runtime's stop) take."""
        cases = [("server", LoopbackTarget, 3600, ["policy", "messaging", "control plane"]),
                 ("server", LoopbackTarget, 20, ["token"]),
                 ("resolver", ResolverTarget, 3600, ["policy"]),
                 ("resolver", ResolverTarget, 20, ["token"])]
        for where, make, token_life, waiting in cases:
            label = "%s, token for %d s, 2 s after the start" % (where, token_life)
            with self.subTest(label):
                target = make(self)
                started = time.monotonic()
                service = self.start_silent(target)
                for what in ["flags", "geo", "crash report"]:
                    wait_for(lambda: target.asked(what), label + ": the request " + what)
                time.sleep(max(0.0, started + 2 - time.monotonic()))
                self.sign_in(service, target, "user-1", token_life)
                for what in waiting:
                    wait_for(lambda: target.asked(what), label + ": the request " + what)
                self.stop_within_margin(service, label)

    def test_sigterm_while_a_policy_refresh_is_under_way(self):
        """The first refresh fails at its 5 s limit; another user's sign-in starts the next at
        once, and the service is stopped as it begins."""
        for where, make in [("server", LoopbackTarget), ("resolver", ResolverTarget)]:
            label = "%s, during a policy refresh" % where
            with self.subTest(label):
                target = make(self)
                service = self.start_silent(target)
                self.sign_in(service, target, "user-1", 3600)
                wait_for(lambda: REFRESH_FAILED in service.log(), label + ": the first refresh's failure")
                self.sign_in(service, target, "user-2", 3600)
                if target.policy_refreshes() is None:
                    time.sleep(0.5)
                else:
                    wait_for(lambda: target.policy_refreshes() >= 2, label + ": the second refresh")
                self.stop_within_margin(service, label)

    def test_shutdown_call_while_another_call_waits_for_the_outside(self):
        """A local API call waiting for a token refresh at the issuer does not hold up the
        Shutdown call's stop."""
        target = LoopbackTarget(self)
        service = self.start_silent(target)
        self.sign_in(service, target, "user-1", 20)
        waiting = threading.Thread(target=lambda: self.refused_quietly(service), daemon=True)
        waiting.start()
        wait_for(lambda: target.asked("token"), "the token refresh at the issuer")
        self.assertEqual(service.unary("Shutdown"), {})
        sent = time.monotonic()
        try:
            status = service.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            service.kill()
            self.fail("the service did not stop: " + service.log()[-4000:])
        took = time.monotonic() - sent
        service.wait()
        sys.stderr.write("Shutdown call with a call waiting for the issuer: stopped in %.2f s\n" % took)
        self.assertEqual(status, 0, service.log()[-4000:] + service.err())
        self.assertLess(took, STOP_LIMIT, service.log()[-4000:])

    @staticmethod
    def refused_quietly(service):
        """GetDesktopAuthAccessToken for a token valid an hour from now; its end is no concern."""
        try:
            service.unary("GetDesktopAuthAccessToken", field_varint(1, int(time.time()) + 3600), timeout=WAIT)
        except Exception:  # noqa: BLE001 - cut off by the stop
            pass


if __name__ == "__main__":
    Shutdown.binary = sys.argv.pop(1)
    unittest.main()
