"""The runtime of a started tolv-service in local proxy mode, seen from outside: a fake
game client sends through the proxy to a loopback echo "game server", and capture and
runs are switched over the local control API.

Usage: local_proxy_test.py <tolv-service>
"""

import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import eventually, parse_fields  # noqa: E402
from measurement_test import FakeControlPlane  # noqa: E402
from service_process import ServiceTestCase  # noqa: E402

READY = 7
INTERCEPTING = 8
# Fault net only: a state that takes this long never comes.
WAIT = 20


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def udp_port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class EchoServer:
    """A game server on loopback that answers every datagram with "echo:" and the datagram."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.sock.sendto(b"echo:" + data, peer)

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class LocalProxy(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.server = EchoServer()
        self.listen = free_udp_port()
        # A run starts routing once the control plane's bootstrap has been read; this one
        # lists no first-mile targets and answers no route request, so traffic goes direct.
        self.plane = FakeControlPlane(answer={}, status=503)
        self.service = self.start(extra_args=[
            "--local", "--profile-id", "1", "--local-proxy-listen", "127.0.0.1:%d" % self.listen,
            "--local-proxy-destination", "127.0.0.1:%d" % self.server.port,
            "--local-api-url", self.plane.base_url, "--local-api-token", "local-token"])

    def tearDown(self):
        self.server.close()
        self.plane.close()
        super().tearDown()

    def lifecycle(self):
        items = self.service.stream("WatchLifecycle")
        try:
            return parse_fields(next(items))[1][0]
        finally:
            items.cancel()

    def wait_lifecycle(self, wanted):
        deadline = time.monotonic() + WAIT
        state = None
        while time.monotonic() < deadline:
            state = self.lifecycle()
            if state == wanted:
                return
            time.sleep(0.05)
        self.fail("lifecycle %r, not %r: %s" % (state, wanted, self.service.log()))

    def round_trip(self, payload):
        """Sends until the echo comes back: the first datagram of a destination waits for
        its forwarding decision and is not forwarded."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.bind(("127.0.0.1", 0))
            client.settimeout(0.2)
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                client.sendto(payload, ("127.0.0.1", self.listen))
                try:
                    data, peer = client.recvfrom(2048)
                except socket.timeout:
                    continue
                return data, peer
        self.fail("no echo through the proxy: " + self.service.log())

    def test_local_opens_the_match_platform_bridge_with_one_warning(self):
        def lines():
            return [line for line in self.service.log().splitlines()
                    if "pendra bridge reachable from other machines" in line]

        # The log is written behind the service's back.
        deadline = time.monotonic() + 20
        while not lines() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.shut_down(self.service)
        self.assertEqual(len(lines()), 1, self.service.log())
        self.assertIn("address=0.0.0.0:28341", lines()[0])

    def test_capture_switches_free_and_bind_the_port_and_traffic_goes_direct(self):
        self.wait_lifecycle(INTERCEPTING)
        self.assertFalse(udp_port_free(self.listen))
        data, peer = self.round_trip(b"ping")
        self.assertEqual(data, b"echo:ping")
        self.assertEqual(peer, ("127.0.0.1", self.listen))
        # The decision is in force before the data plane logs it.
        eventually(lambda: "forwarding decision ready" in self.service.log(), timeout=WAIT)

        self.assertEqual(self.service.unary("DisableTargetProcessCapture"), {})
        self.wait_lifecycle(READY)
        self.assertTrue(udp_port_free(self.listen))

        self.assertEqual(self.service.unary("EnableTargetProcessCapture"), {})
        self.wait_lifecycle(INTERCEPTING)
        self.assertFalse(udp_port_free(self.listen))
        self.assertEqual(self.round_trip(b"again")[0], b"echo:again")

    def keep_sending(self, stop):
        """A game client that sends every 20 ms until told to stop, taking the echoes."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.bind(("127.0.0.1", 0))
            client.settimeout(0.02)
            while not stop.is_set():
                client.sendto(b"tick", ("127.0.0.1", self.listen))
                try:
                    client.recvfrom(2048)
                except socket.timeout:
                    pass

    def test_packet_metrics_of_the_direct_route(self):
        self.wait_lifecycle(INTERCEPTING)
        metrics = self.service.stream("WatchPacketMetrics", timeout=WAIT)
        stop = threading.Event()
        sender = threading.Thread(target=self.keep_sending, args=(stop,), daemon=True)
        sender.start()
        samples = []
        try:
            for raw in metrics:
                fields = parse_fields(raw)
                if fields.get(1, [0])[0] > 0:  # the active route has sent something
                    samples.append(fields)
                if len(samples) == 3:
                    break
        finally:
            metrics.cancel()
            stop.set()
            sender.join()

        def number(fields, n):
            return fields.get(n, [0])[-1]

        def rate(fields, n):
            value = fields.get(n)
            return struct.unpack("<d", value[-1])[0] if value else 0.0

        first = samples[0]
        # The first sample of a destination: a 1000 ms window and no rates, whatever the counters.
        self.assertEqual(number(first, 12), 1000, first)
        for n in (8, 9, 10, 11):
            self.assertEqual(rate(first, n), 0.0, (n, first))
        self.assertGreater(number(first, 13), 1_600_000_000_000)  # sampled_at_ms, Unix ms

        before, last = samples[-2], samples[-1]
        window = number(last, 12)
        self.assertGreater(window, 0, last)
        expected = (number(last, 1) - number(before, 1)) / (window / 1000.0)
        self.assertAlmostEqual(rate(last, 8), expected, places=6)
        self.assertGreater(rate(last, 8), 0.0)
        # Direct: copies are the sends, returns are the injections, and no overlay accounting.
        self.assertEqual(number(last, 1), number(last, 2))
        self.assertEqual(number(last, 3), number(last, 4))
        self.assertNotIn(17, last)
        self.assertTrue(last.get(16, [b""])[0].startswith(b"traffic-"), last)

    def test_stop_frees_the_port_and_start_binds_it_again(self):
        self.wait_lifecycle(INTERCEPTING)
        for _ in range(3):
            self.assertEqual(self.service.unary("Stop"), {})
            self.assertTrue(udp_port_free(self.listen))
            self.assertEqual(self.service.unary("Start"), {})
            self.wait_lifecycle(INTERCEPTING)
            self.assertEqual(self.round_trip(b"run")[0], b"echo:run")
        self.shut_down(self.service)
        self.assertNotIn("runtime task failed", self.service.log())


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main()
