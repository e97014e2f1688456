"""Packet analysis of a started tolv-service in local proxy mode, seen from outside: a
signed-in desktop user (a Bearer session set over the local API), a fake control plane
that enables packet analysis and answers the live-session upsert, and the telemetry
database file that holds the capture's batches until its final batch.

Usage: packet_analysis_test.py <tolv-service>
"""

import base64
import json
import os
import socket
import sqlite3
import sys
import threading
import unittest

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import eventually, field_bytes, parse_fields  # noqa: E402
from local_proxy_test import EchoServer, free_udp_port  # noqa: E402
from measurement_test import FakeControlPlane  # noqa: E402
from service_process import ServiceTestCase  # noqa: E402

INTERCEPTING = 8
# Fault net only: a state that takes this long never comes.
WAIT = 30


def jwt(subject):
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()
    return "%s.%s.sig" % (part({"alg": "none"}), part({"sub": subject}))


class PacketAnalysis(ServiceTestCase):
    def run_session(self, confirm):
        """One traffic session of a game client sending through the proxy, answered with
        `confirm`; returns the service, the database path and a function that ends the session."""
        server = EchoServer()
        self.addCleanup(server.close)
        # The control plane enables packet analysis (revision 3) and answers each upsert
        # of the live session with `confirm`.
        plane = FakeControlPlane({}, status=503,
                                 bootstrap={"packetAnalysis": {"enabled": True, "revision": "3", "globalRevision": "1"}},
                                 live_session={"packetAnalysis": confirm})
        self.addCleanup(plane.close)
        listen = free_udp_port()
        service = self.start(extra_args=[
            "--local", "--profile-id", "1", "--local-proxy-listen", "127.0.0.1:%d" % listen,
            "--local-proxy-destination", "127.0.0.1:%d" % server.port,
            "--local-api-url", plane.base_url, "--local-api-token", "local-token"])
        self.assertEqual(service.unary("SetTolvApiSession", field_bytes(1, plane.base_url) +
                                       field_bytes(3, jwt("user-1"))), {})

        def lifecycle():
            items = service.stream("WatchLifecycle")
            try:
                return parse_fields(next(items))[1][0]
            finally:
                items.cancel()
        eventually(lambda: lifecycle() == INTERCEPTING, timeout=WAIT)

        stop = threading.Event()

        def keep_sending():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                client.bind(("127.0.0.1", 0))
                client.settimeout(0.02)
                # About 50 packets a second, as a game sends.
                while not stop.wait(0.02):
                    client.sendto(b"tick", ("127.0.0.1", listen))
                    try:
                        client.recvfrom(2048)
                    except socket.timeout:
                        pass
        sender = threading.Thread(target=keep_sending, daemon=True)
        sender.start()
        self.addCleanup(sender.join)
        self.addCleanup(stop.set)
        eventually(lambda: plane.upserts, timeout=WAIT)
        upsert = plane.upserts[0]
        self.assertEqual(upsert.get("packetAnalysis", {}).get("revision"), "3", upsert)

        def end():
            stop.set()
            sender.join()
            self.assertEqual(service.unary("DisableTargetProcessCapture"), {})
        path = os.path.join(service.home, "data", "analytics", "session-network.sqlite3")
        return service, path, end

    @staticmethod
    def rows(path):
        """(batch id, held) of every stored packet-analysis batch."""
        db = sqlite3.connect(path)
        try:
            return db.execute("SELECT event_id, held FROM packet_analysis_outbox ORDER BY event_id").fetchall()
        finally:
            db.close()

    def test_a_confirmed_capture_is_held_until_its_final_batch(self):
        service, path, end = self.run_session({"enabled": True, "policyRevision": "3"})
        # A second after the confirmation the first batch is stored, held.
        eventually(lambda: os.path.exists(path) and self.rows(path), timeout=WAIT)
        held = self.rows(path)
        self.assertTrue(all(flag == 1 for _, flag in held), held)
        capture_id = held[0][0].rsplit("-", 1)[0]
        self.assertEqual(len(capture_id), 36, held)

        end()
        # The session's end closes the capture: its final batch releases every batch.
        eventually(lambda: all(flag == 0 for _, flag in self.rows(path)), timeout=WAIT)
        released = self.rows(path)
        self.assertGreater(len(released), len(held) - 1)
        indexes = sorted(int(event_id.rsplit("-", 1)[1]) for event_id, _ in released)
        self.assertEqual(indexes, list(range(1, len(indexes) + 1)), released)
        self.assertNotIn("packet analysis storage failed", service.log())

    def test_a_refused_capture_stores_nothing(self):
        service, path, end = self.run_session({"enabled": False, "policyRevision": "3"})
        end()
        self.shut_down(service)
        self.assertEqual(self.rows(path), [])


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main()
