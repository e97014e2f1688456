"""Desktop messaging of a started tolv-service: with the CORVAN_AIRSHIP_* variables set and
a desktop user signed in over the local API, the service registers the device at a fake
control plane on 127.0.0.1, shows and journals the deliveries it lists, acknowledges them,
and removes the registration at sign-out.

Usage: desktop_messaging_test.py <tolv-service>
"""

import base64
import datetime
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, field_varint  # noqa: E402
from service_process import ServiceTestCase, json_answer  # noqa: E402

# Fault net only: a healthy run takes a fraction of it.
WAIT = 20
APP_ID = "lumisk.desktop"
APP_KEY = "TestProjectKey_abc-123"
USER = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"
REGISTRATION = "/v1/client/messaging/registration"


def jwt(claims):
    payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return "eyJhbGciOiJSUzI1NiJ9." + payload + ".c2lnbmF0dXJl"


DELIVERIES = "/v1/client/messaging/deliveries?limit=50"


class FakeMessagingApi:
    """The control plane's messaging endpoints; every request recorded. Other paths are
    answered 503, so the service's other clients keep waiting; so is the delivery list
    with `failing_list`. The list holds an expired delivery, which every pass journals anew,
    unless `with_expired` is set False."""

    def __init__(self, failing_list=False):
        self.lock = threading.Lock()
        self.requests = []
        self.with_expired = True
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def record(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode() if length else ""
                with api.lock:
                    api.requests.append((self.command, self.path, dict(self.headers), body))
                return body

            def do_PUT(self):
                self.record()
                if self.path != REGISTRATION:
                    return json_answer(self, 503, {})
                device = self.headers.get("X-Corvan-Client-Instance-ID", "")
                json_answer(self, 200, {"registration": {"userId": USER, "project": APP_KEY,
                                                         "clientInstanceId": device, "enabled": True}})

            def do_DELETE(self):
                self.record()
                json_answer(self, 200 if self.path == REGISTRATION else 503, {})

            def do_GET(self):
                self.record()
                if self.path != DELIVERIES or failing_list:
                    return json_answer(self, 503, {})
                deliveries = [{"id": "d-1", "sendId": "send-1", "project": APP_KEY, "title": "Hello", "body": "World",
                               "expiresAtMs": str(int(time.time() * 1000) + 3_600_000)}]
                if api.with_expired:
                    deliveries.append({"id": "d-2", "sendId": "send-2", "project": APP_KEY, "title": "Old",
                                       "body": "News", "expiresAtMs": "0"})
                json_answer(self, 200, {"deliveries": deliveries})

            def do_POST(self):
                self.record()
                if self.path != "/v1/client/messaging/deliveries:acknowledge":
                    return json_answer(self, 503, {})
                json_answer(self, 200, {"acknowledgedIds": ["d-1", "d-2"]})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def seen(self, method, path):
        with self.lock:
            return [r for r in self.requests if r[0] == method and r[1].startswith(path)]

    def wait_for(self, method, path, count=1):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            found = self.seen(method, path)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError("no %s %s" % (method, path))

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def sqlite_rows(path, query, *options):
    """Read with the sqlite3 command-line tool, a reader of its own."""
    out = subprocess.run(["sqlite3", *options, path, query], check=True, capture_output=True, text=True).stdout
    return [line.split("|") for line in out.splitlines()]


def settled_rows(path, query, expected):
    """The rows once they are `expected`, or the last read after the wait: the service
    writes them after the request the test saw."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            rows = sqlite_rows(path, query)
        except subprocess.CalledProcessError:  # busy at that moment
            rows = None
        if rows == expected or time.monotonic() > deadline:
            return rows
        time.sleep(0.05)


class DesktopMessaging(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.use_environment({"CORVAN_AIRSHIP_ENABLED": "true", "CORVAN_AIRSHIP_ENV": "dev",
                              "CORVAN_AIRSHIP_APP_KEY": APP_KEY})

    def folder(self):
        return os.path.join(self.home, "data", "desktop-messaging", APP_ID)

    def sign_in(self, service, api):
        """Signs the user in with the API at `api` and turns notifications on; the token."""
        token = jwt({"sub": USER, "exp": int(time.time()) + 3600, "sid": "s1"})
        config = (field_bytes(1, "desktop-client") + field_bytes(2, "http://127.0.0.1:9/tenant") +
                  field_bytes(3, "app://cb") + field_bytes(4, "openid offline_access") + field_bytes(5, api.url))
        install = (field_bytes(1, config) + field_bytes(2, token) + field_bytes(4, USER) +
                   field_bytes(8, "rt-1") + field_bytes(9, "install-1"))
        service.unary("InstallDesktopAuthSession", install)
        service.unary("SetDesktopNotificationPreferences", field_varint(1, 1))
        return token

    def test_registers_journals_acknowledges_and_deactivates(self):
        service = self.start(extra_args=["--notification-app-id", APP_ID])
        api = FakeMessagingApi()
        try:
            token = self.sign_in(service, api)

            put = api.wait_for("PUT", REGISTRATION)[0]
            self.assertEqual(put[2]["Authorization"], "Bearer " + token)
            self.assertEqual(len(put[2]["X-Corvan-Client-Request-ID"]), 36)
            device = put[2]["X-Corvan-Client-Instance-ID"]
            self.assertRegex(device, "^[0-9A-F]{16}$")
            body = json.loads(put[3])
            self.assertEqual((body["project"], body["enabled"], body["environment"]), (APP_KEY, True, "dev"))
            ack = api.wait_for("POST", "/v1/client/messaging/deliveries:acknowledge")[0]
            self.assertEqual(json.loads(ack[3]), {"acknowledgements": [
                {"id": "d-1", "outcome": "DESKTOP_NOTIFICATION_OUTCOME_DISPLAYED"},
                {"id": "d-2", "outcome": "DESKTOP_NOTIFICATION_OUTCOME_SUPPRESSED"}]})

            # The expired delivery was kept until 30 days past 1970: the pass's purge, after the
            # acknowledgement, removes it.
            journal = os.path.join(self.folder(), "journal.sqlite")
            kept = [["dev", USER, device, "send-1", "1"]]
            self.assertEqual(settled_rows(journal, "SELECT environment, user_uuid, client_instance_id, send_id, outcome "
                                                   "FROM deliveries ORDER BY send_id", kept), kept)
            self.assertEqual(sqlite_rows(journal, "PRAGMA journal_mode"), [["wal"]])
            deactivations = os.path.join(self.folder(), "deactivations.sqlite")
            owners = [["dev:" + APP_KEY, device, USER]]
            self.assertEqual(settled_rows(deactivations, "SELECT scope, device, user_id FROM current_messaging_owners",
                                          owners), owners)

            # Sign-out removes the registration at once and leaves nothing pending.
            service.unary("ClearDesktopAuthSession")
            api.wait_for("DELETE", REGISTRATION)
            # The pending row goes once the answer is in, after the request the fake saw.
            self.assertEqual(settled_rows(deactivations, "SELECT count(*) FROM pending_deactivations", [["0"]]),
                             [["0"]])
            self.shut_down(service)
            log = service.log()
            self.assertIn("desktop notification shown", log)
            self.assertNotIn(token, log)
        finally:
            api.stop()

    def test_a_failing_request_warns_once_per_kind(self):
        service = self.start(extra_args=["--notification-app-id", APP_ID])
        api = FakeMessagingApi(failing_list=True)
        try:
            self.sign_in(service, api)
            api.wait_for("GET", DELIVERIES)
            # Each change of the selection mode starts another pass, which fails the same way.
            for passes, mode in enumerate((2, 1, 2, 1), start=2):
                service.unary("SetForwardingSelectionMode", field_varint(1, mode))
                api.wait_for("GET", DELIVERIES, count=passes)
            self.shut_down(service)
            log = service.log()
            failed = [line for line in log.splitlines() if "desktop messaging synchronization failed" in line]
            self.assertTrue(failed, log)
            # One line a minute, however long a loaded machine took for the five passes.
            times = [datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ") for line in failed]
            self.assertTrue(all((b - a).total_seconds() >= 60 for a, b in zip(times, times[1:])), failed)
            self.assertIn("WARN", failed[0])
            self.assertIn("desktop messaging request rejected", failed[0])
        finally:
            api.stop()

    def test_invalid_configuration_leaves_messaging_off(self):
        os.environ["CORVAN_AIRSHIP_ENABLED"] = "True"
        service = self.start(extra_args=["--notification-app-id", APP_ID])
        self.shut_down(service)
        log = service.log()
        self.assertIn("airship disabled", log)
        self.assertIn("invalid desktop messaging configuration", log)
        self.assertFalse(os.path.exists(self.folder()))


if __name__ == "__main__":
    DesktopMessaging.binary = sys.argv.pop(1)
    unittest.main()
