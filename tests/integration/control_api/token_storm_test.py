"""A signed-in tolv-service left alone with an OAuth issuer and a control plane on 127.0.0.1
that refuse it: its token refreshes and 401 replays stay spaced out whatever the two answer;
an issuer whose tokens are shorter than the clients' margin serves every client, asked at most
once a second; and an analytics endpoint that refuses every event for a few seconds costs a
few rejected events, not the queue.

Usage: token_storm_test.py <tolv-service>
"""

import base64
import gzip
import json
import os
import re
import sqlite3
import sys
import threading
import time
import unittest
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, field_varint  # noqa: E402
from service_process import ServiceTestCase, wait_for  # noqa: E402

# Fault net only: a healthy run takes a fraction of it.
WAIT = 90
# How long each storm runs; a tight loop makes hundreds of requests in it.
STORM_SECONDS = 16
USER = "user-1"
# Desktop messaging on; the location lookups kept on this machine, where nothing answers.
ENVIRONMENT = {"CORVAN_AIRSHIP_ENABLED": "true", "CORVAN_AIRSHIP_ENV": "dev",
               "CORVAN_AIRSHIP_APP_KEY": "TestProjectKey_abc-123", "CORVAN_GEO_PRIMARY_URL": "http://127.0.0.1:9",
               "CORVAN_GEO_FALLBACK_URL": "http://127.0.0.1:9", "CORVAN_GEO_DESTINATION_URL": "http://127.0.0.1:9"}
ANALYTICS = "/v1/analytics/events:batch"


def jwt(claims):
    payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return "eyJhbGciOiJSUzI1NiJ9." + payload + ".c2lnbmF0dXJl"


def length_delimited(number, data):
    key, size = bytes([number << 3 | 2]), len(data)
    assert size < 128
    return key + bytes([size]) + data


def interaction_event(event_id):
    """An AnalyticsEvent holding a frontend interaction, as the outbox stores it."""
    return length_delimited(1, event_id.encode()) + length_delimited(13, length_delimited(1, b"button_clicked"))


class Peers:
    """The issuer below /tenant and the control plane on one loopback server. `api_status`
    answers every API request; `analytics(ids, seconds)` answers the analytics POSTs, seconds
    counted from the first one. Every request is recorded, with when the tokens were asked
    for, the tokens minted and the Authorization headers the API got."""

    def __init__(self, token_life=3600, api_status=200, analytics=None):
        self.lock = threading.Lock()
        self.requests = []
        self.token_times = []
        self.minted = set()
        self.api_bearers = set()
        self.delivered = set()
        self.first_post = None
        peers = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body=b"{}"):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def any_method(self):
                length = int(self.headers.get("Content-Length", "0") or 0)
                body = self.rfile.read(length) if length else b""
                path = self.path.split("?")[0]
                with peers.lock:
                    peers.requests.append((self.command, path))
                if path == "/tenant/oauth/token":
                    token = jwt({"sub": USER, "exp": int(time.time()) + token_life, "jti": uuid.uuid4().hex})
                    with peers.lock:
                        peers.token_times.append(time.monotonic())
                        peers.minted.add(token)
                    return self.answer(200, json.dumps({"access_token": token, "refresh_token": "rt-" + uuid.uuid4().hex,
                                                        "token_type": "bearer"}).encode())
                if path == "/tenant/oauth/userinfo":
                    return self.answer(200)
                with peers.lock:
                    peers.api_bearers.add(self.headers.get("Authorization", "").removeprefix("Bearer "))
                if api_status != 200:
                    return self.answer(api_status)
                if path == ANALYTICS and analytics:
                    ids = [e["eventId"] for e in json.loads(gzip.decompress(body))["events"]]
                    with peers.lock:
                        now = time.monotonic()
                        peers.first_post = peers.first_post or now
                        status = analytics(ids, now - peers.first_post)
                        if status == 204:
                            peers.delivered.update(ids)
                    return self.answer(status, b"")
                self.answer(200)

            def handle(self):
                try:
                    super().handle()
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = do_POST = do_PUT = do_DELETE = any_method

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def count(self, method, path):
        with self.lock:
            return sum(1 for r in self.requests if r == (method, path))

    def paths(self):
        with self.lock:
            return sorted(set(self.requests))

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def install_request(self, token_life):
        config = (field_bytes(1, "desktop-client") + field_bytes(2, self.url + "/tenant") + field_bytes(3, "app://cb") +
                  field_bytes(4, "openid offline_access") + field_bytes(5, self.url + "/"))
        token = jwt({"sub": USER, "exp": int(time.time()) + token_life, "sid": "s1"})
        return (field_bytes(1, config) + field_bytes(2, token) + field_bytes(4, USER) + field_bytes(8, "rt-1") +
                field_bytes(9, "install-1"))


class RefusingPeers(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.use_environment(ENVIRONMENT)
        self.peers = []

    def tearDown(self):
        for peers in self.peers:
            peers.stop()
        super().tearDown()

    def start_signed_in(self, name, peers, token_life):
        self.peers.append(peers)
        home = os.path.join(self.home, name)
        service = self.start(home=home, extra_args=["--notification-app-id", "lumisk.desktop"])
        service.unary("InstallDesktopAuthSession", peers.install_request(token_life))
        service.unary("SetDesktopNotificationPreferences", field_varint(1, 1))
        return service, home

    def test_refresh_and_replay_storms_stay_spaced(self):
        # Variants: the API refuses every token; the issuer's tokens are expired; both; the
        # issuer's tokens last 20 s while every client asks for 30 s (no failure: the clients
        # take them, and refreshes stay a second apart rather than growing apart).
        variants = [("api-refuses", 3600, 401), ("expired-tokens", -60, 200), ("both", -60, 401),
                    ("twenty-seconds", 20, 200)]
        runs = []
        for name, life, status in variants:
            started = time.monotonic()
            service, home = self.start_signed_in(name, Peers(token_life=life, api_status=status), life)
            runs.append((name, service, os.path.join(home, "logs", "tolv-service.log"), started))
        # What is measured is a rate: the window is the wait (a tight loop fills it with hundreds).
        time.sleep(STORM_SECONDS)
        for (name, service, log, started), peers in zip(runs, self.peers):
            with self.subTest(name):
                refreshes = peers.count("POST", "/tenant/oauth/token")
                self.assertGreaterEqual(refreshes, 1, service.log())
                if name == "twenty-seconds":
                    self.assert_short_tokens_served(service, peers)
                else:
                    # Spaced 2, 4, 8 s apart after the first: 0, 2, 6 and 14 s.
                    self.assertLessEqual(refreshes, 6)
                for method, path in peers.paths():
                    if not path.startswith("/tenant/"):
                        self.assertLessEqual(peers.count(method, path), 2 * STORM_SECONDS, (method, path))
                self.assertLess(os.path.getsize(log), 16 * 1024)
                self.shut_down(service)
                # One line a minute: a slow machine may keep a service up past the first minute.
                minutes = 1 + int((time.monotonic() - started) // 60)
                lines = service.log().count("session telemetry policy refresh failed")
                least = 0 if name == "twenty-seconds" else 1
                self.assertTrue(least <= lines <= minutes, "%d lines in %d minute(s)" % (lines, minutes))

    def assert_short_tokens_served(self, service, peers):
        """Clients asking for 30 s get the issuer's 20-second tokens, and the issuer hears from
        the service at most once a second (seen from here, with a margin for delivery)."""
        now = int(time.time())
        answer = service.unary("GetDesktopAuthAccessToken", field_varint(1, now + 30))
        with peers.lock:
            times, minted, used = list(peers.token_times), set(peers.minted), peers.api_bearers & peers.minted
        self.assertIn(answer[1][0].decode(), minted)
        self.assertTrue(now < answer[3][0] <= now + 30, answer)
        self.assertTrue(used, "no API request carried a token from the issuer")
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertGreaterEqual(min(gaps, default=1), 0.5, gaps)
        self.assertLessEqual(len(times), times[-1] - times[0] + 2, gaps)

    def test_a_transient_refusal_of_every_event_costs_a_few_not_the_queue(self):
        count = 600
        refused_one = "ev-00010"
        cases = [
            # name, answer(ids, seconds since the first POST), most rejected, exactly rejected
            ("413 for four seconds", lambda ids, at: 413 if at < 4 else 204, 100, None),
            ("one event refused", lambda ids, at: 400 if refused_one in ids else 204, 1, {refused_one}),
        ]
        runs = []
        for name, answer, most, exactly in cases:
            peers = Peers(analytics=answer)
            service, home = self.start_signed_in(name.replace(" ", "-"), peers, 3600)
            database = os.path.join(home, "data", "analytics", "session-network.sqlite3")
            wait_for(lambda: os.path.exists(database), "the telemetry database", WAIT)
            self.shut_down(service)
            now_ms = int(time.time() * 1000)
            with sqlite3.connect(database) as db:
                db.executemany("INSERT INTO client_event_outbox (event_id, user_id, event_proto, state, created_at_ms, "
                               "updated_at_ms) VALUES (?, ?, ?, 0, ?, ?)",
                               [("ev-%05d" % i, USER, interaction_event("ev-%05d" % i), now_ms + i, now_ms + i)
                                for i in range(count)])
            db.close()
            # Signed in again from the stored refresh token.
            runs.append((name, self.start(home=home, extra_args=["--notification-app-id", "lumisk.desktop"]),
                         database, peers, most, exactly))
        for name, service, database, peers, most, exactly in runs:
            with self.subTest(name):
                def states():
                    with sqlite3.connect(database) as db:
                        rows = db.execute("SELECT event_id, state FROM client_event_outbox").fetchall()
                    db.close()
                    return rows
                wait_for(lambda: all(state != 0 for _, state in states()), "every event settled", WAIT)
                rejected = {event_id for event_id, state in states() if state == 1}
                self.assertLessEqual(len(rejected), most)
                if exactly is not None:
                    self.assertEqual(rejected, exactly)
                self.assertEqual(len(peers.delivered), count - len(rejected))
                self.shut_down(service)
                lines = [line for line in service.log().splitlines()
                         if "session telemetry delivery" in line or "session telemetry batch rejected" in line]
                self.assertLess(len(lines), 20, "\n".join(lines))
                reported = sum(int(re.search(r"event_count=(\d+)", line).group(1)) for line in lines
                               if "session telemetry delivery rejected" in line)
                self.assertEqual(reported, len(rejected), "every rejection in a line, the last at the end")


if __name__ == "__main__":
    RefusingPeers.binary = sys.argv.pop(1)
    unittest.main()
