"""The remote feature flags of a started tolv-service: the GrowthBook features endpoint is
played by a fake on 127.0.0.1, the desktop user is signed in through the local API, and
the cache files and the flag's log lines are read from outside.

Usage: feature_flag_test.py <tolv-service>
"""

import base64
import hashlib
import json
import os
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes  # noqa: E402
from service_process import ServiceTestCase, json_answer, wait_for as wait_until  # noqa: E402

# Fault net only: a healthy run takes a fraction of it.
WAIT = 20
KEY_PATH = "/api/features/sdk-test"
PAYLOAD = {"features": {"cs2-gns-wire-stats": {"defaultValue": False,
                                               "rules": [{"condition": {"id": "user-1", "deployment_env": "dev"},
                                                          "force": True}]},
                        "packet-buffering": {"defaultValue": 1}},
           "savedGroups": {}}


class FakeGrowthBook:
    def __init__(self):
        self.lock = threading.Lock()
        self.paths = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with server.lock:
                    server.paths.append(self.path)
                json_answer(self, 200, PAYLOAD)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d%s" % (self.server.server_address[1], KEY_PATH)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def requests(self):
        with self.lock:
            return list(self.paths)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def jwt(claims):
    payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return "eyJhbGciOiJSUzI1NiJ9." + payload + ".c2lnbmF0dXJl"


def wait_for(condition, what):
    wait_until(condition, what, WAIT)


class FeatureFlags(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.growthbook = FakeGrowthBook()
        os.environ["CORVAN_GROWTHBOOK_FEATURES_URL"] = " " + self.growthbook.url + "\n"
        os.environ["CORVAN_GROWTHBOOK_ENV"] = "dev"

    def tearDown(self):
        del os.environ["CORVAN_GROWTHBOOK_FEATURES_URL"]
        del os.environ["CORVAN_GROWTHBOOK_ENV"]
        self.growthbook.stop()
        super().tearDown()

    def test_fetch_cache_and_flag_for_the_signed_in_user(self):
        service = self.start()
        wait_for(lambda: len(self.growthbook.requests()) == 1, "the start-up fetch")
        self.assertEqual(self.growthbook.requests(), [KEY_PATH])

        folder = os.path.join(self.home, "TOLV", "growthbook-service",
                              hashlib.sha256((self.growthbook.url + "\ndev").encode()).hexdigest())
        payload_file = os.path.join(folder, "payload.json")
        wait_for(lambda: os.path.exists(payload_file), "payload.json")
        with open(payload_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), json.dumps(PAYLOAD, sort_keys=True, separators=(",", ":")))
        with open(os.path.join(folder, "attempt"), encoding="utf-8") as f:
            attempt = f.read()
        self.assertTrue(attempt.isdigit(), attempt)
        self.assertLess(abs(int(attempt) - time.time() * 1000), 600_000)
        self.assertEqual(sorted(os.listdir(folder)), ["attempt", "payload.json"])

        now = int(time.time())
        install = (field_bytes(1, field_bytes(1, "desktop-client") + field_bytes(2, "http://127.0.0.1:9/tenant") +
                               field_bytes(3, "app://cb") + field_bytes(4, "openid") +
                               field_bytes(5, "http://127.0.0.1:9/")) +
                   field_bytes(2, jwt({"sub": "user-1", "exp": now + 3600})) + field_bytes(4, "user-1") +
                   field_bytes(8, "rt-1"))
        service.unary("InstallDesktopAuthSession", install)
        wait_for(lambda: "gns wire stats feature changed" in service.log(), "the flag's log line")
        self.shut_down(service)
        lines = [line for line in service.log().splitlines() if "gns wire stats feature changed" in line]
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertIn("INFO tolv_service::gns_feature_flag: gns wire stats feature changed "
                          "feature=cs2-gns-wire-stats", line)
        self.assertIn("enabled=true", lines[0])
        self.assertIn("enabled=false", lines[1])
        self.assertNotIn("optional feature", service.log())


if __name__ == "__main__":
    FeatureFlags.binary = sys.argv.pop(1)
    unittest.main()
