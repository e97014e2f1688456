"""The memory of a started tolv-service whose issuer and API base answer every request with a
100 MB chunked body: each answer is refused at the HTTP client's 64 MiB cap, the service holds
at most one such body and a few mebibytes beside it at a time, and gives what it held back once
the refusals are over. And large answers beside one that drips: they are read at once.

Usage: answer_memory_test.py <tolv-service>
TOLV_SANITIZE set: the sanitized binary's memory and times are not bounded, only the refusals
and the answers checked.
"""

import hashlib
import json
import os
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, field_varint  # noqa: E402
from service_process import ServiceTestCase, json_answer, resident_kib, wait_for  # noqa: E402
from feature_flag_test import PAYLOAD, FakeGrowthBook, jwt  # noqa: E402

BODY_BYTES = 100 * 1000 * 1000
CAP_KIB = 64 * 1024
# What the service may hold beside the one body: what the bodies beside it share (8 MiB),
# libcurl's and the allocator's buffers, and what a sign-in itself leaves.
MARGIN_KIB = 16 * 1000 * 1000 // 1024
# Fault net only: a healthy run refuses each body in well under a second.
WAIT = 120


class PeerHandler(BaseHTTPRequestHandler):
    """HTTP/1.1, quiet; `read_request_body` reads what the service sent."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_request_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length:
            self.rfile.read(length)


class LoopbackPeer:
    """Serves `handler` on 127.0.0.1 at `url` from `serve` until `stop`."""

    def serve(self, handler):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class HugeAnswers(LoopbackPeer):
    """Answers every request with a 100 MB chunked body while `huge` is set, then with a short
    503; counts the requests."""

    def __init__(self):
        self.lock = threading.Lock()
        self.huge = True
        self.requests = []
        server = self

        class Handler(PeerHandler):
            def answer(self):
                self.read_request_body()
                with server.lock:
                    server.requests.append((self.command, self.path))
                    huge = server.huge
                if not huge:
                    self.send_response(503)
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"%x\r\n" % 65536 + b"[" * 65536 + b"\r\n"
                try:
                    for _ in range(BODY_BYTES // 65536 + 1):
                        self.wfile.write(chunk)
                    self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    pass  # the client refused the rest
                self.close_connection = True

            do_GET = answer
            do_POST = answer

        self.serve(Handler)

    def stop_huge(self):
        with self.lock:
            self.huge = False


class PeakSampler:
    """The highest resident size of `pid`, read every few milliseconds."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = resident_kib(pid)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, resident_kib(self.pid))
            time.sleep(0.002)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


class AnswerMemory(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.huge = HugeAnswers()

    def tearDown(self):
        self.huge.stop()
        super().tearDown()

    def test_each_refused_answer_is_held_once_and_given_back(self):
        # An access token about to expire sends the policy refresh to the issuer first; a
        # fresh one straight to the API base (app bootstrap), beside the control-plane client.
        # The API base's two answers (the app bootstrap and the control-plane client's) take the
        # large part of the budget one after the other: whichever has it first is refused at the
        # cap, and the other may run out of its 5 s while it waits. Either refusal tells.
        cases = [
            ("issuer token request", 10, ['error="clerk token response: response body larger than 64 MiB"']),
            ("API base", 3600, ['error="decode app bootstrap: response body larger than 64 MiB"',
                                'error="TOLV API GET /v1/client/bootstrap?include_packet_analysis=true failed: '
                                'response body larger than 64 MiB"']),
        ]
        bounded = not os.environ.get("TOLV_SANITIZE")
        for name, lifetime, refusals in cases:
            with self.subTest(name):
                self.huge.huge = True
                service = self.start(home=os.path.join(self.home, name.replace(" ", "-")))
                time.sleep(1)  # past the start's own allocations
                idle = resident_kib(service.pid)
                sampler = PeakSampler(service.pid)
                config = (field_bytes(1, "desktop-client") + field_bytes(2, self.huge.url + "/tenant") +
                          field_bytes(3, "app://cb") + field_bytes(4, "openid") + field_bytes(5, self.huge.url + "/"))
                token = jwt({"sub": "user-1", "exp": int(time.time()) + lifetime, "sid": "s1"})
                service.unary("InstallDesktopAuthSession", field_bytes(1, config) + field_bytes(2, token) +
                              field_bytes(4, "user-1") + field_bytes(8, "rt-1") + field_bytes(9, "install-1"))
                wait_for(lambda: any(refusal in service.log() for refusal in refusals), "the refusal", timeout=WAIT)
                # Every later request gets a short answer: what the refusals held goes back
                # once the bodies under way are refused too.
                self.huge.stop_huge()
                if bounded:
                    wait_for(lambda: resident_kib(service.pid) <= idle + 8 * 1024,
                             "the memory given back (idle %d KiB)" % idle, timeout=WAIT)
                peak = sampler.stop()
                if bounded:
                    self.assertLessEqual(peak - idle, CAP_KIB + MARGIN_KIB, "idle %d KiB, peak %d KiB" % (idle, peak))
                print("%s: idle %d KiB, peak %d KiB (+%d), given back to %d KiB" %
                      (name, idle, peak, peak - idle, resident_kib(service.pid)), file=sys.stderr)
                self.shut_down(service)


# The recipe of a slow server beside large answers.
AT_ONCE = 1258291  # 1.2 MiB, then a byte a second
DECLARED = 5000000
TOKEN_ANSWER_BYTES = 1536 * 1024
PAYLOAD_BYTES = 2 * 1024 * 1024


def token_answer(user):
    """A token answer of TOKEN_ANSWER_BYTES: an access token good for 10 minutes and an ID token
    of padding, encoded."""
    answer = {"access_token": jwt({"sub": user, "exp": int(time.time()) + 600}), "token_type": "bearer",
              "expires_in": 600, "id_token": ""}
    answer["id_token"] = "x" * (TOKEN_ANSWER_BYTES - len(json.dumps(answer).encode()))
    return json.dumps(answer).encode()


def large_payload():
    """The feature payload of the flag tests with a feature of padding: PAYLOAD_BYTES in all."""
    payload = json.loads(json.dumps(PAYLOAD))
    payload["features"]["padding"] = {"defaultValue": ""}
    payload["features"]["padding"]["defaultValue"] = "x" * (PAYLOAD_BYTES - len(json.dumps(payload).encode()))
    return payload


class DrippingPeers(LoopbackPeer):
    """The issuer below /tenant and the API base on one loopback server. What drips (the API
    base's every answer, or the token endpoint's) declares DECLARED bytes, sends AT_ONCE of them
    and then a byte a second until the service goes away. Otherwise the token endpoint answers
    a 1.5 MiB token, the user information and the API base `{}`. Counts the token requests."""

    def __init__(self, issuer_drips):
        # Encoded once: encoding it takes the fake longer than the service takes to read it.
        self.token = token_answer("user-1")
        self.lock = threading.Lock()
        self.token_posts = 0
        self.dripping = 0
        # Drips whose first bytes went out, ever; `on_under_way` is called after each.
        self.drips_started = 0
        self.on_under_way = None
        self.stopped = threading.Event()
        peers = self

        class Handler(PeerHandler):
            def drip(self):
                with peers.lock:
                    peers.dripping += 1
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(DECLARED))
                    self.end_headers()
                    self.wfile.write(b" " * AT_ONCE)
                    with peers.lock:
                        peers.drips_started += 1
                        hook = peers.on_under_way
                    if hook:
                        hook()
                    while not peers.stopped.wait(1):
                        self.wfile.write(b" ")
                finally:
                    self.close_connection = True
                    with peers.lock:
                        peers.dripping -= 1

            def answer(self):
                try:
                    self.answer_or_drip()
                except OSError:
                    self.close_connection = True  # the service gave up on it, or stopped

            def answer_or_drip(self):
                self.read_request_body()
                if self.path.startswith("/tenant/oauth/token"):
                    with peers.lock:
                        peers.token_posts += 1
                    if issuer_drips:
                        self.drip()
                    else:
                        self.send_response(200)
                        self.send_header("Content-Type", "application/json")
                        self.send_header("Content-Length", str(len(peers.token)))
                        self.end_headers()
                        self.wfile.write(peers.token)
                elif self.path.startswith("/tenant/") or issuer_drips:
                    json_answer(self, 200, {})
                else:
                    self.drip()

            do_GET = do_POST = do_PUT = do_DELETE = answer

        self.serve(Handler)

    def drips_under_way(self):
        with self.lock:
            return self.dripping

    def stop(self):
        self.stopped.set()
        super().stop()


class AnswersBesideADrip(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.growthbook = FakeGrowthBook()
        self.growthbook.serve(large_payload())
        self.use_environment({"CORVAN_GROWTHBOOK_FEATURES_URL": self.growthbook.url, "CORVAN_GROWTHBOOK_ENV": "dev"})

    def tearDown(self):
        self.growthbook.go.set()
        self.growthbook.stop()
        super().tearDown()

    def payload_file(self, home):
        return os.path.join(home, "TOLV", "growthbook-service",
                            hashlib.sha256((self.growthbook.url + "\ndev").encode()).hexdigest(), "payload.json")

    def start_beside_drip(self, peers):
        """Signs in against `peers` on a first start, then starts again on the same folders: the
        second start's own token refresh (which drips when the issuer does), and the API base's
        answers after it, go out as it starts. Its start-up fetch is answered once a drip is under
        way, not before: the fetch's 2 s then hold no step of this test. The service and when the
        payload was sent."""
        home = tempfile.mkdtemp(dir=self.home)
        self.growthbook.serve(b"", status=503)
        service = self.start(home=home)
        config = (field_bytes(1, "desktop-client") + field_bytes(2, peers.url + "/tenant") +
                  field_bytes(3, "app://cb") + field_bytes(4, "openid") + field_bytes(5, peers.url + "/"))
        token = jwt({"sub": "user-1", "exp": int(time.time()) + 3600})
        service.unary("InstallDesktopAuthSession", field_bytes(1, config) + field_bytes(2, token) +
                      field_bytes(4, "user-1") + field_bytes(8, "rt-1"))
        self.shut_down(service)
        # As if a minute had passed: the next start fetches.
        with open(os.path.join(os.path.dirname(self.payload_file(home)), "attempt"), "w", encoding="utf-8") as f:
            f.write("1")

        self.growthbook.serve(large_payload())
        self.growthbook.go.clear()
        with peers.lock:
            drips = peers.drips_started
            peers.on_under_way = lambda: peers.drips_started > drips and self.growthbook.go.set()
        asked = len(self.growthbook.requests())
        sent = len(self.growthbook.sent)
        service = self.start(home=home)
        wait_for(lambda: len(self.growthbook.requests()) > asked, "the start-up fetch", timeout=WAIT)
        wait_for(lambda: len(self.growthbook.sent) > sent or "optional feature refresh unavailable" in service.log(),
                 "the payload sent", timeout=WAIT)
        self.assertGreater(len(self.growthbook.sent), sent, "the fetch gave up: " + service.log())
        return service, self.growthbook.sent[sent]

    def test_large_answers_beside_a_drip_are_read_at_once(self):
        """The feature server answers a valid 2 MiB payload while the API base, or the issuer at
        the start's token refresh, drips an answer: the payload is cached (its fetch, which gives
        up 2 s after it began, is through), and 1.5 MiB token answers asked every 2 s beside the
        API base's drips come at once."""
        for name, issuer_drips in (("API base", False), ("issuer", True)):
            with self.subTest(name):
                peers = DrippingPeers(issuer_drips)
                self.addCleanup(peers.stop)
                service, sent = self.start_beside_drip(peers)
                payload = self.payload_file(service.home)
                wait_for(lambda: os.path.exists(payload) or "optional feature refresh unavailable" in service.log(),
                         "the fetch's outcome", timeout=WAIT)
                self.assertTrue(os.path.exists(payload), "the fetch failed: " + service.log())
                print("%s dripping: payload cached %.3f s after it was sent" %
                      (name, os.stat(payload).st_mtime - sent), file=sys.stderr)
                if not issuer_drips:
                    self.check_token_answers(service, peers)
                self.shut_down(service)

    def check_token_answers(self, service, peers):
        """Tokens good for an hour asked every 2 s: each is a refresh at the issuer, which
        answers 1.5 MiB."""
        latencies, during = [], 0
        for _ in range(8):
            posts = peers.token_posts
            started = time.monotonic()
            during += peers.drips_under_way() > 0
            answer = service.unary("GetDesktopAuthAccessToken", field_varint(1, int(time.time()) + 3600),
                                   timeout=WAIT)
            latencies.append(time.monotonic() - started)
            self.assertIn(1, answer, "no token: %r" % answer)
            self.assertGreater(peers.token_posts, posts, "the token was not asked of the issuer")
            time.sleep(max(0, started + 2 - time.monotonic()))
        latencies.sort()
        p99 = latencies[len(latencies) * 99 // 100]
        print("%d token answers of 1.5 MiB (%d asked during a drip): p50 %.3f s, p99 %.3f s, max %.3f s" %
              (len(latencies), during, latencies[len(latencies) // 2], p99, latencies[-1]), file=sys.stderr)
        self.assertGreater(during, 0, "the API base never dripped while tokens were asked")
        # Fault net only (answers waited for the drip's turn: p50 2.1 s, max 5 s); the figure
        # itself is read from the line above.
        if not os.environ.get("TOLV_SANITIZE"):
            self.assertLess(p99, 1)


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main(verbosity=2)
