"""The runtime of a started tolv-service in local proxy mode, seen from outside: a fake
game client sends through the proxy to a loopback echo "game server", and capture and
runs are switched over the local control API.

Usage: local_proxy_test.py <tolv-service>
"""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import parse_fields  # noqa: E402
from service_process import ServiceTestCase, free_port  # noqa: E402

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
        self.service = self.start(extra_args=[
            "--local", "--profile-id", "1", "--local-proxy-listen", "127.0.0.1:%d" % self.listen,
            "--local-proxy-destination", "127.0.0.1:%d" % self.server.port,
            # Nothing listens there: the runtime needs no control plane to move traffic.
            "--local-api-url", "http://127.0.0.1:%d" % free_port(), "--local-api-token", "local-token"])

    def tearDown(self):
        self.server.close()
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

    def test_capture_switches_free_and_bind_the_port_and_traffic_goes_direct(self):
        self.wait_lifecycle(INTERCEPTING)
        self.assertFalse(udp_port_free(self.listen))
        data, peer = self.round_trip(b"ping")
        self.assertEqual(data, b"echo:ping")
        self.assertEqual(peer, ("127.0.0.1", self.listen))
        self.assertIn("forwarding decision ready", self.service.log())

        self.assertEqual(self.service.unary("DisableTargetProcessCapture"), {})
        self.wait_lifecycle(READY)
        self.assertTrue(udp_port_free(self.listen))

        self.assertEqual(self.service.unary("EnableTargetProcessCapture"), {})
        self.wait_lifecycle(INTERCEPTING)
        self.assertFalse(udp_port_free(self.listen))
        self.assertEqual(self.round_trip(b"again")[0], b"echo:again")

    def test_stop_frees_the_port_and_start_binds_it_again(self):
        self.wait_lifecycle(INTERCEPTING)
        for _ in range(3):
            self.assertEqual(self.service.unary("Stop"), {})
            self.assertTrue(udp_port_free(self.listen))
            self.assertEqual(self.service.unary("Start"), {})
            self.wait_lifecycle(INTERCEPTING)
            self.assertEqual(self.round_trip(b"run")[0], b"echo:run")
        self.assertEqual(self.service.unary("Shutdown"), {})
        self.assertEqual(self.service.wait(), 0, self.service.log())
        self.assertNotIn("runtime task failed", self.service.log())


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main()
