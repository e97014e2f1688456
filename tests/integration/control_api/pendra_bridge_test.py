"""The match-platform bridge of a started tolv-service, reached on 127.0.0.1:28341 by an
independent WebSocket client (python3-websockets) as the platform's web page reaches it.

Other tests' services listen on the same port while they run; the bridge binds again every
5 seconds, so each test waits for its own service's "pendra bridge listening" line.

Usage: pendra_bridge_test.py <tolv-service>
"""

import asyncio
import os
import socket
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from service_process import ServiceTestCase, wait_for as wait_until  # noqa: E402

# Fault net only: the port may be held by another test's service until that one ends.
WAIT = 150
URI = "ws://127.0.0.1:28341/pendra-match"
ORIGIN = "https://pendra.example"
SUBPROTOCOL = "pendra.match-state.v1"


def wait_for(condition, what):
    wait_until(condition, what, WAIT)


async def exchange(origin, messages):
    """Connects, sends `messages`, and tells whether the bridge still answers a ping."""
    async with websockets.connect(URI, origin=origin, subprotocols=[SUBPROTOCOL], compression=None,
                                  ping_interval=None) as ws:
        for message in messages:
            await ws.send(message)
        try:
            await asyncio.wait_for(await ws.ping(), WAIT)
            return ws.subprotocol, "open"
        except websockets.ConnectionClosed:
            return ws.subprotocol, "closed"


class PendraBridge(ServiceTestCase):
    def start_bridge(self):
        service = self.start()
        wait_for(lambda: "pendra bridge listening" in service.log(), "pendra bridge listening")
        return service

    def test_the_page_reports_match_states_over_the_loopback_bridge(self):
        service = self.start_bridge()
        self.assertIn('pendra bridge listening address=127.0.0.1:28341', service.log())
        self.assertNotIn("pendra bridge reachable from other machines", service.log())

        valid = '{"state":"ONGOING","userId":"abc_1","matchId":"m-1"}'
        self.assertEqual(asyncio.run(exchange(ORIGIN, [valid, valid])), (SUBPROTOCOL, "open"))
        self.assertEqual(asyncio.run(exchange(ORIGIN, ["not json"])), (SUBPROTOCOL, "closed"))
        with self.assertRaises(websockets.InvalidStatusCode) as refused:
            asyncio.run(exchange("https://evilpendra.example", [valid]))
        self.assertEqual(refused.exception.status_code, 403)

        # The log is written behind the service's back: wait for its lines.
        wait_for(lambda: service.log().count("pendra message received") >= 3, "three messages logged")
        self.shut_down(service)
        log = service.log()
        self.assertEqual(log.count("pendra websocket connected"), 2, log)
        self.assertEqual(log.count("pendra message received"), 3, log)

    def test_a_held_port_is_bound_once_it_is_released(self):
        held = socket.socket()
        # Connections of an earlier test may leave the port in TIME_WAIT; a listening socket
        # still keeps every other listener off it.
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

        def take_port():
            try:
                held.bind(("127.0.0.1", 28341))
                return True
            except OSError:
                return False

        wait_for(take_port, "port 28341 free")
        held.listen(4)
        try:
            service = self.start()
            wait_for(lambda: "pendra bridge listen failed" in service.log(), "pendra bridge listen failed")
        finally:
            held.close()
        wait_for(lambda: "pendra bridge listening" in service.log(), "pendra bridge listening")
        log = service.log()
        self.assertEqual(log.count("pendra bridge listen failed"), 1, log)
        self.assertIn('pendra bridge listening address=127.0.0.1:28341', log)
        self.shut_down(service)


if __name__ == "__main__":
    PendraBridge.binary = sys.argv.pop(1)
    unittest.main()
