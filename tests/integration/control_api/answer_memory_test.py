"""The memory of a started tolv-service whose issuer and API base answer every request with a
100 MB chunked body: each answer is refused at the HTTP client's 64 MiB cap, the service holds
at most one such body and a few mebibytes beside it at a time, and gives what it held back once
the refusals are over. And large answers beside one that drips, and beside a server that holds
all it may: they are read at once.

Usage: answer_memory_test.py <tolv-service>
TOLV_SANITIZE set: the sanitized binary's memory and times are not bounded, only the refusals
and the answers checked: what a sanitized binary on a loaded machine reads within the start-up
fetch's 2 s or the API base's 5 s hangs on its speed, not on the budget.
"""

import hashlib
import json
import os
import select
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
# What the service may hold beside the one body: what the bodies beside it share (8 MiB, and
# 2 MiB more for small ones), libcurl's and the allocator's buffers, and what a sign-in itself
# leaves.
MARGIN_KIB = 16 * 1000 * 1000 // 1024
# Fault net only: a healthy run refuses each body in well under a second.
WAIT = 120
# Memory and times bounded: what is read against the API base's 5 s time-out or the start-up
# fetch's 2 s takes a healthy optimised service a hundredth of either, a sanitized one on a
# loaded machine may need all of it.
TIMED = not os.environ.get("TOLV_SANITIZE")


class PeerHandler(BaseHTTPRequestHandler):
    """HTTP/1.1, quiet; `read_request_body` reads what the service sent."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except ConnectionResetError:
            pass  # the service dropped a kept-alive connection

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
            try:
                self.peak = max(self.peak, resident_kib(self.pid))
            except OSError:
                return  # the process is gone (a failed test killed it)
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
                if TIMED:
                    wait_for(lambda: resident_kib(service.pid) <= idle + 8 * 1024,
                             "the memory given back (idle %d KiB)" % idle, timeout=WAIT)
                peak = sampler.stop()
                if TIMED:
                    self.assertLessEqual(peak - idle, CAP_KIB + MARGIN_KIB, "idle %d KiB, peak %d KiB" % (idle, peak))
                print("%s: idle %d KiB, peak %d KiB (+%d), given back to %d KiB" %
                      (name, idle, peak, peak - idle, resident_kib(service.pid)), file=sys.stderr)
                self.shut_down(service)


# The recipe of a slow server beside large answers.
AT_ONCE = 1258291  # 1.2 MiB, then a byte a second
DECLARED = 5000000
TOKEN_ANSWER_BYTES = 1536 * 1024
# What the answers of one server may hold beside the largest answer.
HALF_OF_THE_SHARE = 4 * 1024 * 1024
PAYLOAD_BYTES = 2 * 1024 * 1024


def token_answer(user, size=TOKEN_ANSWER_BYTES):
    """A token answer of `size` bytes: an access token good for 10 minutes and an ID token of
    padding, encoded."""
    answer = {"access_token": jwt({"sub": user, "exp": int(time.time()) + 600}), "token_type": "bearer",
              "expires_in": 600, "id_token": ""}
    answer["id_token"] = "x" * (size - len(json.dumps(answer).encode()))
    return json.dumps(answer).encode()


def large_payload():
    """The feature payload of the flag tests with a feature of padding: PAYLOAD_BYTES in all."""
    payload = json.loads(json.dumps(PAYLOAD))
    payload["features"]["padding"] = {"defaultValue": ""}
    payload["features"]["padding"]["defaultValue"] = "x" * (PAYLOAD_BYTES - len(json.dumps(payload).encode()))
    return payload


class Hold:
    """One held answer: the bytes written so far, when its bytes at once were out and when the
    service ended it (monotonic clock; None until then)."""

    def __init__(self):
        self.sent = 0
        self.at_once = None
        self.ended = None


class Peers(LoopbackPeer):
    """The issuer below /tenant and the API base on one loopback server (two of them, one for
    each, make two origins). The token endpoint answers a token of `token_bytes`, the user
    information and the API base `{}`. What `hold` names instead holds its answers: each declares
    more than it sends, sends a part at once and then a byte a second until the service ends it,
    which is seen at once. Counts the token requests and keeps every held answer."""

    def __init__(self, token_bytes=TOKEN_ANSWER_BYTES):
        # Encoded once: encoding it takes the fake longer than the service takes to read it.
        self.token = token_answer("user-1", token_bytes)
        self.lock = threading.Lock()
        self.token_posts = 0
        self.held = None
        self.holds = []
        self.go = threading.Event()
        # Called after each held answer's bytes at once went out.
        self.on_under_way = None
        self.stopped = threading.Event()
        peers = self

        class Handler(PeerHandler):
            def answer(self):
                try:
                    self.answer_or_hold()
                except OSError:
                    self.close_connection = True  # the service gave up on it, or stopped

            def answer_or_hold(self):
                self.read_request_body()
                is_token = self.path.startswith("/tenant/oauth/token")
                if is_token:
                    with peers.lock:
                        peers.token_posts += 1
                if peers.held == ("issuer" if is_token else "user" if self.path.startswith("/tenant/") else "api"):
                    self.hold()
                elif is_token:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(peers.token)))
                    self.end_headers()
                    self.wfile.write(peers.token)
                else:
                    json_answer(self, 200, {})

            def hold(self):
                record = Hold()
                with peers.lock:
                    index = len(peers.holds)
                    peers.holds.append(record)
                try:
                    peers.go.wait()
                    declared, at_once = peers.sizes(index)
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(declared))
                    self.end_headers()
                    piece = b" " * 65536
                    while record.sent < at_once:
                        n = min(len(piece), at_once - record.sent)
                        self.wfile.write(piece[:n])
                        record.sent += n
                    record.at_once = time.monotonic()
                    hook = peers.on_under_way
                    if hook:
                        hook()
                    while not peers.stopped.is_set():
                        if not select.select([self.connection], [], [], 1)[0]:
                            self.wfile.write(b" ")
                        elif not self.connection.recv(1):
                            break  # the service ended it
                finally:
                    record.ended = time.monotonic()
                    self.close_connection = True

            do_GET = do_POST = do_PUT = do_DELETE = answer

        self.serve(Handler)

    def hold(self, what, sizes, go=None):
        """From now on holds the answers of `what` ("issuer": the token endpoint, "api": the API
        base): `sizes(n)` gives the nth held answer's declared length and bytes at once. While
        `go` is clear, held answers wait before their headers."""
        self.sizes = sizes
        if go is not None:
            self.go = go
        else:
            self.go.set()
        self.held = what

    def open_holds(self):
        with self.lock:
            return [h for h in self.holds if h.ended is None]

    def holding_beside(self):
        """The held answers still open when one of them has its bytes at once out and another
        has out what one server may hold beside the largest answer; none otherwise."""
        open_holds = self.open_holds()
        largest = [h for h in open_holds if h.at_once is not None]
        if largest and any(h.sent >= HALF_OF_THE_SHARE for h in open_holds if h is not largest[0]):
            return open_holds
        return []

    def stop(self):
        self.stopped.set()
        self.go.set()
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
        way, not before. The service, and when the payload was sent (None: the fetch gave up
        first)."""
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
            holds = len(peers.holds)
        peers.on_under_way = lambda: len(peers.holds) > holds and self.growthbook.go.set()
        asked = len(self.growthbook.requests())
        sent = len(self.growthbook.sent)
        service = self.start(home=home)
        wait_for(lambda: len(self.growthbook.requests()) > asked, "the start-up fetch", timeout=WAIT)
        wait_for(lambda: len(self.growthbook.sent) > sent or "optional feature refresh unavailable" in service.log(),
                 "the payload sent or the fetch's end", timeout=WAIT)
        return service, self.growthbook.sent[sent] if len(self.growthbook.sent) > sent else None

    def test_large_answers_beside_a_drip_are_read_at_once(self):
        """The feature server answers a valid 2 MiB payload while the API base, or the issuer at
        the start's token refresh, drips an answer: the payload is cached within the fetch's
        2 s, and 1.5 MiB token answers asked every 2 s beside the API base's drips come at
        once."""
        for name, issuer_drips in (("API base", False), ("issuer", True)):
            with self.subTest(name):
                peers = Peers()
                peers.hold("issuer" if issuer_drips else "api", lambda _: (DECLARED, AT_ONCE))
                self.addCleanup(peers.stop)
                service, sent = self.start_beside_drip(peers)
                payload = self.payload_file(service.home)
                wait_for(lambda: os.path.exists(payload) or "optional feature refresh unavailable" in service.log(),
                         "the fetch's outcome", timeout=WAIT)
                if sent is not None and os.path.exists(payload):
                    print("%s dripping: payload cached %.3f s after it was sent" %
                          (name, os.stat(payload).st_mtime - sent), file=sys.stderr)
                if TIMED:
                    self.assertTrue(os.path.exists(payload), "the fetch failed: " + service.log())
                    self.assertLess(os.stat(payload).st_mtime - sent, 2)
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
            during += len(peers.open_holds()) > 0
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
        if TIMED:
            self.assertLess(p99, 1)


class AnswersBesideAServerHoldingItsShare(ServiceTestCase):
    """An API base that holds all it may of the answers' memory (the largest answer, and its
    half of what the answers beside that share) holds back no answer of another server: the
    issuer's token answers and the feature payload come at once."""

    def sign_in(self, service, issuer, api):
        config = (field_bytes(1, "desktop-client") + field_bytes(2, issuer.url + "/tenant") +
                  field_bytes(3, "app://cb") + field_bytes(4, "openid") + field_bytes(5, api.url + "/"))
        token = jwt({"sub": "user-1", "exp": int(time.time()) + 3600})
        service.unary("InstallDesktopAuthSession", field_bytes(1, config) + field_bytes(2, token) +
                      field_bytes(4, "user-1") + field_bytes(8, "rt-1"))

    def ask_tokens(self, service, issuer, api):
        """Asks a token valid past now + 2 h every 2 s, 12 times, the first once the API base
        holds its answers: a refresh at the issuer each time. Of those asked while it held them,
        one at least came while all it held at the ask was still open: an answer held back by
        them comes only once one of them ends."""
        latencies, asked_beside, beside = [], 0, 0
        if TIMED:
            wait_for(api.holding_beside, "the API base holding its answers", timeout=WAIT)
        for _ in range(12):
            holds = api.holding_beside()
            posts = issuer.token_posts
            started = time.monotonic()
            answer = service.unary("GetDesktopAuthAccessToken", field_varint(1, int(time.time()) + 7200),
                                   timeout=WAIT)
            answered = time.monotonic()
            latencies.append(answered - started)
            self.assertIn(1, answer, "no token: %r" % answer)
            self.assertGreater(issuer.token_posts, posts, "the token was not asked of the issuer")
            if holds:
                asked_beside += 1
                beside += all(h.ended is None or h.ended > answered for h in holds)
            time.sleep(max(0, started + 2 - time.monotonic()))
        latencies.sort()
        print("%d token answers, %d asked while the API base held its answers, %d of them came while it held "
              "them: p50 %.3f s, p99 %.3f s, max %.3f s" % (len(latencies), asked_beside, beside,
                                                             latencies[len(latencies) // 2],
                                                             latencies[len(latencies) * 99 // 100], latencies[-1]),
              file=sys.stderr)
        if TIMED:
            self.assertGreater(beside, 0, "every token answer asked beside the API base's answers waited for them")

    def test_small_token_answers_beside_a_server_holding_the_largest_and_its_half(self):
        """Every API base answer declares 12 MB and sends 10 MB at once, then a byte a second:
        2,000-byte token answers come while the API base holds its answers."""
        issuer, api = Peers(token_bytes=2000), Peers()
        for peer in (issuer, api):
            self.addCleanup(peer.stop)
        api.hold("api", lambda _: (12000000, 10000000))
        service = self.start()
        self.sign_in(service, issuer, api)
        self.ask_tokens(service, issuer, api)
        self.shut_down(service)

    def test_feature_payload_and_tokens_beside_a_server_holding_40_mib(self):
        """Started signed in, the API base answers its first request with 40 MiB at once of a
        60 MiB body and every later one 8 MiB of 10 MiB, then a byte a second: the 2 MiB feature
        payload of the start-up fetch is cached, and 1.5 MiB token answers come while the API
        base holds its answers, within the memory bound."""
        issuer, api, growthbook = Peers(), Peers(), FakeGrowthBook()
        for peer in (issuer, api, growthbook):
            self.addCleanup(peer.stop)
        growthbook.serve(large_payload())
        growthbook.go.clear()
        self.addCleanup(growthbook.go.set)
        service = self.start()
        self.sign_in(service, issuer, api)
        self.shut_down(service)

        mib = 1024 * 1024
        go = threading.Event()
        api.hold("api", lambda n: (62914560, 40 * mib) if n == 0 else (10485760, 8 * mib), go)
        service = self.start(env_overrides={"CORVAN_GROWTHBOOK_FEATURES_URL": growthbook.url,
                                            "CORVAN_GROWTHBOOK_ENV": "dev"})
        idle = resident_kib(service.pid)
        sampler = PeakSampler(service.pid)
        go.set()
        wait_for(growthbook.requests, "the start-up fetch", timeout=WAIT)
        # The payload goes out once the API base holds its answers, or as the fetch's first
        # second ends: never later, so the service has the rest of the fetch's time to read it.
        fetched = time.monotonic()
        while not api.holding_beside() and time.monotonic() < fetched + 1:
            time.sleep(0.005)
        holding = bool(api.holding_beside())
        growthbook.go.set()

        payload = os.path.join(service.home, "TOLV", "growthbook-service",
                               hashlib.sha256((growthbook.url + "\ndev").encode()).hexdigest(), "payload.json")
        wait_for(lambda: os.path.exists(payload) or "optional feature refresh unavailable" in service.log(),
                 "the fetch's outcome", timeout=WAIT)
        if os.path.exists(payload):
            print("payload cached %.3f s after it was sent (the API base %s)" %
                  (os.stat(payload).st_mtime - growthbook.sent[0],
                   "holding its answers" if holding else "not holding yet"), file=sys.stderr)
        if TIMED:
            self.assertTrue(os.path.exists(payload), "the payload was not cached: " + service.log())
            with open(payload, encoding="utf-8") as f:
                self.assertEqual(f.read(), json.dumps(large_payload(), sort_keys=True, separators=(",", ":")))
            wait_for(lambda: "enabled=true" in service.log(), "the flag on for the signed-in user", timeout=WAIT)
        self.ask_tokens(service, issuer, api)
        peak = sampler.stop()
        print("idle %d KiB, peak %d KiB (+%d)" % (idle, peak, peak - idle), file=sys.stderr)
        if TIMED:
            self.assertLessEqual(peak - idle, CAP_KIB + MARGIN_KIB)
        self.shut_down(service)


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main(verbosity=2)
