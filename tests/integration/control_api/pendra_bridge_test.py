"""The match-platform bridge of a started tolv-service, reached on 127.0.0.1:28341 by an
independent WebSocket client (python3-websockets) as the platform's web page reaches it.

Other tests' services listen on the same port while they run; the bridge binds again every
5 seconds, so each test waits for its own service's "pendra bridge listening" line. A port
held by any other program is not waited for: the test is skipped, naming the holder.

Usage: pendra_bridge_test.py <tolv-service>
"""

import asyncio
import os
import resource
import select
import socket
import struct
import sys
import time
import unittest

import websockets

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from service_process import (BRIDGE_PORT as PORT, EXHAUSTION_ENV, ServiceTestCase, proc_net_rows,  # noqa: E402
                             sanitizer_reports, wait_for as wait_until)

# Fault net only: the port may be held by another test's service until that one ends.
WAIT = 150
# Seconds between the service's tries to bind the bridge's port.
BIND_RETRY = 5
URI = "ws://127.0.0.1:%d/pendra-match" % PORT
ORIGIN = "https://pendra.example"
SUBPROTOCOL = "pendra.match-state.v1"


def wait_for(condition, what):
    wait_until(condition, what, WAIT)


UPGRADE = ("GET /pendra-match HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: " + ORIGIN + "\r\nSec-WebSocket-Protocol: " + SUBPROTOCOL + "\r\n\r\n").encode()


def connect(port=PORT):
    return socket.create_connection(("127.0.0.1", port))


def upgrade(sock):
    """Sends the page's upgrade request; the status line of the answer."""
    sock.sendall(UPGRADE)
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        if not data:
            break
        head += data
    return head.split(b"\r\n")[0]


def client_frame(payload, opcode=0x1):
    """A masked WebSocket frame, as a client sends it."""
    mask = b"\x01\x02\x03\x04"
    size = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + struct.pack("!H", size))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def closed(sockets, timeout):
    """The sockets the peer closed within `timeout` seconds (what it sent before is skipped)."""
    ended = set()
    deadline = time.monotonic() + timeout
    while len(ended) < len(sockets):
        wait = min(0.2, max(0.0, deadline - time.monotonic()))
        readable, _, _ = select.select([s for s in sockets if s not in ended], [], [], wait)
        for sock in readable:
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                ended.add(sock)
        if not readable and time.monotonic() >= deadline:
            break
    return ended


def port_holder():
    """The process listening on the bridge's port as (pid, argv), (None, None) for a holder
    this user cannot see, or None when nobody listens."""
    inodes = {"socket:[%s]" % fields[9] for fields in proc_net_rows("tcp", "tcp6")
              if len(fields) > 9 and fields[3] == "0A" and fields[1].endswith(":%04X" % PORT)}
    if not inodes:
        return None
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fd_dir = "/proc/%s/fd" % pid
            if not any(os.readlink(os.path.join(fd_dir, fd)) in inodes for fd in os.listdir(fd_dir)):
                continue
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                return int(pid), [arg.decode(errors="replace") for arg in f.read().split(b"\0") if arg]
        except OSError:
            continue
    return None, None


def describe_holder(holder):
    pid, argv = holder
    return "pid %d (%s)" % (pid, " ".join(argv)) if pid is not None else "a process of another user"


def port_is_free_for_others():
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("127.0.0.1", PORT))
        return True
    except OSError:
        return False
    finally:
        probe.close()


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
    def wait_for_port(self, condition, what, service=None):
        """Polls `condition` while the port may be another test's service's; skips, naming
        the holder, once the port is any other program's or still held after the wait."""
        deadline = time.monotonic() + WAIT
        next_look = time.monotonic()
        last_held = 0.0
        while not condition():
            now = time.monotonic()
            if now >= next_look:
                next_look = now + 1
                holder = port_holder()
                ours = holder and service is not None and holder[0] == service.pid
                suite_service = holder and holder[1] and os.path.basename(holder[1][0]) == os.path.basename(self.binary)
                if holder and not ours:
                    last_held = now
                if holder and not ours and (not suite_service or now > deadline):
                    self.skipTest("port %d is held by %s" % (PORT, describe_holder(holder)))
            # A port freed just now is bound at the service's next retry.
            if now > deadline and now > last_held + BIND_RETRY + 3:
                self.fail("gave up waiting for " + what)
            time.sleep(0.05)

    def start_bridge(self):
        service = self.start()
        self.wait_for_port(lambda: "pendra bridge listening" in service.log(), "pendra bridge listening", service)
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
        wait_for(lambda: service.log().count("pendra message received") >= 2, "two messages logged")
        self.shut_down(service)
        log = service.log()
        self.assertEqual(log.count("pendra websocket connected"), 2, log)
        # One line for each connection's first message; the second one's is held back.
        self.assertEqual(log.count("pendra message received"), 2, log)

    def test_connections_not_admitted_in_time_are_closed(self):
        service = self.start_bridge()
        silent = [connect() for _ in range(16)]
        half = [connect() for _ in range(16)]
        for sock in half:
            sock.sendall(UPGRADE[:60])
        # Beyond 32 waiting for admission, new ones are closed at once.
        beyond = [connect() for _ in range(4)]
        self.assertEqual(closed(beyond, WAIT), set(beyond))
        self.assertEqual(closed(silent + half, 0), set(), "still within their handshake time")
        self.assertEqual(closed(silent + half, WAIT), set(silent + half), "the handshake deadline")
        page = connect()
        self.assertEqual(upgrade(page), b"HTTP/1.1 101 Switching Protocols")
        for sock in silent + half + beyond + [page]:
            sock.close()
        self.shut_down(service)

    def test_a_flood_of_messages_writes_a_few_lines(self):
        service = self.start_bridge()
        page = connect()
        self.assertEqual(upgrade(page), b"HTTP/1.1 101 Switching Protocols")
        page.sendall(client_frame(b'{"state":"READY","userId":"abc_1"}') * 100000)
        # The bridge answers a ping once it has read every message before it.
        page.sendall(client_frame(b"after", 0x9))
        page.settimeout(WAIT)
        answer = b""
        while b"after" not in answer:
            data = page.recv(65536)
            self.assertTrue(data, "the bridge closed the page")
            answer += data
        page.close()
        self.shut_down(service)
        lines = service.log().count("pendra message received")
        self.assertGreaterEqual(lines, 1)
        self.assertLess(lines, 50)

    def test_out_of_descriptors_the_bridge_keeps_its_port_and_admits_later(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4096:
            self.skipTest("needs 4096 descriptors for the clients")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4096), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        service = self.start(wrapper=["prlimit", "--nofile=1024:4096"], env_overrides=EXHAUSTION_ENV)
        self.wait_for_port(lambda: "pendra bridge listening" in service.log(), "pendra bridge listening", service)
        api_port = int(service.endpoint.rsplit(":", 1)[1])
        # The local API holds each connection until its preface is due: they use up the
        # service's descriptors.
        api = [connect(api_port) for _ in range(1100)]
        try:
            wait_for(lambda: "accepting connections paused" in service.log(), "the local API out of descriptors")
            page = connect()
            wait_for(lambda: "pendra bridge accepting paused" in service.log(), "the bridge pausing")
            self.assertFalse(port_is_free_for_others())
        finally:
            for sock in api:
                sock.close()
        self.assertEqual(upgrade(page), b"HTTP/1.1 101 Switching Protocols")
        page.close()
        self.shut_down(service)
        log = service.log()
        self.assertEqual(log.count("pendra bridge listening"), 1, log)
        self.assertEqual(log.count("pendra bridge accepting paused"), 1, log)
        self.assertNotIn("pendra bridge server failed", log)
        self.assertEqual(sanitizer_reports(service.err()), [])

    def test_a_held_port_is_bound_once_it_is_released(self):
        held = socket.socket()
        # Connections of an earlier test may leave the port in TIME_WAIT; a listening socket
        # still keeps every other listener off it.
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)

        def take_port():
            try:
                held.bind(("127.0.0.1", PORT))
                return True
            except OSError:
                return False

        self.wait_for_port(take_port, "port %d free" % PORT)
        held.listen(4)
        try:
            service = self.start()
            wait_for(lambda: "pendra bridge listen failed" in service.log(), "pendra bridge listen failed")
        finally:
            held.close()
        self.wait_for_port(lambda: "pendra bridge listening" in service.log(), "pendra bridge listening", service)
        log = service.log()
        self.assertEqual(log.count("pendra bridge listen failed"), 1, log)
        self.assertIn('pendra bridge listening address=127.0.0.1:28341', log)
        self.shut_down(service)


if __name__ == "__main__":
    PendraBridge.binary = sys.argv.pop(1)
    unittest.main()
