"""The run's routing inputs and forwarding decisions of a started tolv-service, with its
real control-plane client against a fake control plane on 127.0.0.1: the client
bootstrap, the configuration WebSocket with its pushes, and the route requests.

Usage: control_plane_routing_test.py <tolv-service>
"""

import base64
import hashlib
import json
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import parse_fields  # noqa: E402
from local_proxy_test import EchoServer, free_udp_port  # noqa: E402
from measurement_test import UdpPeer, node_echo, overlay_entry, pop_answer  # noqa: E402
from service_process import ServiceTestCase, json_answer  # noqa: E402

# Fault net only: a healthy run takes a fraction of it.
WAIT = 20
BUDGET_MS = 400
# The route provider answers long after the budget (and after the client's own 3 s).
ROUTE_ANSWER_DELAY = 4.0
NO_ROUTES = {"bundleCandidatesByDestinationPop": {}}
# Far beyond the direct-vs-overlay measurement (2 s by default) and the wait for its decision:
# however slow a loaded machine, the measurement decides, never the budget running out.
MEASURED_BUDGET_MS = 60000
# What a comparison may decide, whichever way it goes.
MEASURED_REASONS = ("overlay_cqs_at_least_direct", "direct_cqs_higher", "overlay_within_allowance",
                    "overlay_outside_allowance", "direct_evidence_unavailable", "overlay_evidence_unavailable")

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

RELAYS = [
    {"pop": "fra", "desc": "Frankfurt", "ipv4": "155.133.226.10", "cidr": "155.133.226.0/24",
     "portRange": {"from": 27015, "to": 27060}},
    {"pop": "ams", "desc": "Amsterdam", "ipv4": "155.133.248.20", "cidr": "155.133.248.0/24",
     "portRange": {"from": 27015, "to": 27060}},
]
CATALOG = {"source": "valve", "version": "v7", "fetchedAt": "2026-01-01T00:00:00Z", "relays": RELAYS}
BOOT_BYPASS = ["198.18.0.0/15", "203.0.113.0/24"]
# Three valid prefixes and one malformed text: `count` 4, three prefixes stored.
PUSHED_BYPASS = ["192.0.2.0/24", "not-a-cidr", "198.51.100.0/24", "100.64.0.0/10"]


def chaos(route_ids):
    return {"paths": [{"routeId": str(r), "clientLink": {"lossOut": 5}} for r in route_ids]}


BOOTSTRAP = {"bypassCidrs": BOOT_BYPASS, "sdrRelayCatalog": CATALOG,
             "chaosConfig": {"revision": "3", "config": chaos([1])}}
# The configuration WebSocket's snapshot at connect: the bootstrap's lists again.
SNAPSHOT = {"protocolVersion": 1, "messageId": "snap-1", "configSnapshot": {
    "bypassCidrsRevision": "1", "bypassCidrs": BOOT_BYPASS,
    "sdrRelayCatalogRevision": "1", "sdrRelayCatalog": CATALOG,
    "chaosConfig": {"revision": "3", "config": chaos([1])}}}

# An answer of the Valve relay bulk request: routes to both relay POPs.
VALVE_SDR_ANSWER = {"bundleCandidatesByDestinationPop": {
    pop["pop"]: {"destinationKind": "DESTINATION_KIND_SDR", "destinationIps": [pop["ipv4"]],
                 "bundleCandidates": [{"egress": {"nodeId": "edge-" + pop["pop"], "addr": "203.0.113.3:7000"},
                                       "cost": 1.5,
                                       "routes": [{"routeId": str(10 + i), "entry": {"nodeId": "in",
                                                                                     "addr": "198.51.100.2:7000"},
                                                   "rttMs": 20, "hopCount": 2}]}]}
    for i, pop in enumerate(RELAYS)}, "routingSnapshot": {"corvanPopMatrixSeq": "4", "destinationEndpointsSeq": "9"}}


class WebSocketPeer:
    """The server side of one configuration WebSocket: text frames out, client frames read
    (pings answered, a close returned)."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        self.open = True

    def send_text(self, text):
        data = text.encode()
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 127, n)
        with self.lock:
            self.sock.sendall(head + data)

    def _read_exact(self, n, running):
        out = b""
        while len(out) < n:
            try:
                chunk = self.sock.recv(n - len(out))
            except socket.timeout:
                if not running():
                    return None
                continue
            if not chunk:
                return None
            out += chunk
        return out

    def serve(self, running):
        self.sock.settimeout(0.2)
        try:
            while running():
                head = self._read_exact(2, running)
                if head is None:
                    return
                opcode = head[0] & 0x0F
                n = head[1] & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._read_exact(2, running))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._read_exact(8, running))[0]
                mask = self._read_exact(4, running) if head[1] & 0x80 else b"\0\0\0\0"
                payload = self._read_exact(n, running) if n else b""
                if mask is None or payload is None:
                    return
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                if opcode == 0x9:
                    with self.lock:
                        self.sock.sendall(struct.pack("!BB", 0x8A, len(payload)) + payload)
                elif opcode == 0x8:
                    with self.lock:
                        self.sock.sendall(struct.pack("!BB", 0x88, 0))
                    return
        except OSError:
            return
        finally:
            self.open = False


class FakeControlPlane:
    """The control plane on one loopback port: GET "/v1/client/bootstrap", the
    configuration WebSocket on "/v1/ws" (a snapshot at connect, then what the test
    pushes), and POST "/v1/routing/by-destination-addr" (`route_answer` after
    `route_delay` seconds) and "/v1/routing/by-valve-sdr"."""

    def __init__(self, bootstrap, snapshot, route_delay, route_answer=None):
        self.bootstrap = bootstrap
        self.snapshot = snapshot
        self.route_delay = route_delay
        self.route_answer = NO_ROUTES if route_answer is None else route_answer
        self.requests = []
        self.peers = []
        self.late_answers = 0
        self.lock = threading.Lock()
        self.running = True
        plane = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def record(self, body=b""):
                with plane.lock:
                    plane.requests.append((self.command, self.path.split("?")[0], dict(self.headers), body))

            def answer(self, status, body):
                json_answer(self, status, body)

            def do_GET(self):
                self.record()
                path = self.path.split("?")[0]
                if path == "/v1/client/bootstrap":
                    self.answer(200, plane.bootstrap)
                elif path == "/v1/ws" and self.headers.get("Upgrade", "").lower() == "websocket":
                    self.upgrade()
                else:
                    self.answer(404, {})

            def upgrade(self):
                key = self.headers["Sec-WebSocket-Key"]
                accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
                self.send_response(101, "Switching Protocols")
                self.send_header("Upgrade", "websocket")
                self.send_header("Connection", "Upgrade")
                self.send_header("Sec-WebSocket-Accept", accept)
                self.end_headers()
                self.wfile.flush()
                peer = WebSocketPeer(self.connection)
                peer.send_text(json.dumps(plane.snapshot))
                with plane.lock:
                    plane.peers.append(peer)
                peer.serve(lambda: plane.running)
                self.close_connection = True

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.record(body)
                path = self.path.split("?")[0]
                if path == "/v1/routing/by-destination-addr":
                    deadline = time.monotonic() + plane.route_delay
                    while plane.running and time.monotonic() < deadline:
                        time.sleep(0.05)
                    try:
                        self.answer(200, plane.route_answer)
                    except OSError:
                        pass  # the client gave up on it
                    with plane.lock:
                        plane.late_answers += 1
                elif path == "/v1/routing/by-valve-sdr":
                    self.answer(200, VALVE_SDR_ANSWER)
                else:
                    self.answer(404, {})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def requests_to(self, method, path):
        with self.lock:
            return [r for r in self.requests if r[0] == method and r[1] == path]

    def push(self, message):
        """Sends to every open configuration WebSocket; the number reached."""
        with self.lock:
            peers = [p for p in self.peers if p.open]
        for peer in peers:
            peer.send_text(json.dumps(message))
        return len(peers)

    def stop(self):
        self.running = False
        self.server.shutdown()
        self.server.server_close()


def log_events(log, message):
    """The fields of every log line with this message, as a dict each."""
    out = []
    for line in log.splitlines():
        at = line.find(": " + message)
        if at < 0:
            continue
        rest = line[at + 2 + len(message):]
        if rest and not rest.startswith(" "):
            continue
        out.append(dict(re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)', rest)))
    return out


def routing_args(listen, game_server_port, plane_url, budget_ms):
    """The command line of a `core --local --sdr` run proxying the game client's datagrams on
    127.0.0.1:`listen` to the game server on loopback, with its control plane at `plane_url`."""
    return ["--local", "--profile-id", "1", "--sdr",
            "--local-proxy-listen", "127.0.0.1:%d" % listen,
            "--local-proxy-destination", "127.0.0.1:%d" % game_server_port,
            "--local-api-url", plane_url, "--local-api-token", "local-token",
            "--forwarding-decision-budget-ms", str(budget_ms)]


class RoutingService(ServiceTestCase):
    """A `core --local --sdr` run between a fake game client and a loopback echo game
    server, with its control plane on loopback; a case sets the budget and the answer to
    the route request."""

    budget_ms = BUDGET_MS
    route_delay = ROUTE_ANSWER_DELAY

    def route_answer(self):
        return NO_ROUTES

    def setUp(self):
        super().setUp()
        self.game_server = EchoServer()
        self.listen = free_udp_port()
        self.plane = FakeControlPlane(BOOTSTRAP, SNAPSHOT, self.route_delay, self.route_answer())
        self.service = self.start(extra_args=routing_args(self.listen, self.game_server.port, self.plane.base_url,
                                                          self.budget_ms))

    def tearDown(self):
        super().tearDown()  # the service goes first, so that no request is left waiting
        self.plane.stop()
        self.game_server.close()

    def wait_for(self, what, check):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            got = check()
            if got:
                return got
            if self.service.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.fail("%s never came: %s%s" % (what, self.service.log(), self.service.err()))

    def first_item(self, method):
        items = self.service.stream(method)
        try:
            return parse_fields(next(items))
        finally:
            items.cancel()

    def kv_counts(self):
        item = self.first_item("WatchKvCounts")
        return item.get(1, [0])[0], item.get(2, [0])[0]  # chaos path rules, bypass prefixes

    def logged(self, message):
        return log_events(self.service.log(), message)

    def send_until_echoed(self):
        """Game packets to the local proxy until the game server's echo comes back; the
        first one asks for the destination's forwarding decision."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as game:
            game.bind(("127.0.0.1", 0))
            game.settimeout(0.2)
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                game.sendto(b"hello", ("127.0.0.1", self.listen))
                try:
                    return game.recvfrom(2048)[0]
                except socket.timeout:
                    pass
        return None


class ControlPlaneRouting(RoutingService):
    def test_priming_pushes_and_a_budget_decision(self):
        # Priming: session, bypass list and relay catalogue from the bootstrap, then the
        # connected state and the Valve relay bulk request.
        primed = self.wait_for("catalogue priming", lambda: self.logged("sdr relay catalog primed"))
        self.assertEqual(primed[0]["relays"], "2")
        self.assertEqual(primed[0]["ips"], "2")
        self.assertEqual(primed[0]["version"], "v7")
        self.wait_for("connected state", lambda: self.first_item("WatchLifecycle").get(2) == [1])
        health = self.service.unary("GetControlPlaneHealth")
        self.assertEqual(health.get(1), [1])
        self.assertEqual(health.get(2), [self.plane.base_url.encode()])
        self.assertTrue(self.plane.requests_to("GET", "/v1/client/bootstrap"))
        bulk = self.wait_for("the Valve relay bulk request",
                             lambda: self.plane.requests_to("POST", "/v1/routing/by-valve-sdr"))
        self.assertEqual(len(bulk), 1)

        # The configuration WebSocket's snapshot reaches the watches; the chaos watch's
        # first read already applied revision 3, so the snapshot's equal revision is silent.
        self.wait_for("the WebSocket", lambda: self.plane.requests_to("GET", "/v1/ws"))
        self.wait_for("the snapshot's bypass list", lambda: self.logged("bypass cidrs updated"))
        # The chaos watch reads on its own, beside the bypass watch.
        loaded = self.wait_for("the chaos watch's first read", lambda: self.logged("chaos config loaded"))
        self.assertEqual([e["revision"] for e in loaded], ["3"])
        self.assertEqual(self.kv_counts(), (1, 2))

        # Pushes: a bypass list with a malformed entry, then a newer chaos revision.
        self.assertEqual(self.plane.push({"protocolVersion": 1, "bypassCidrsChanged": {
            "revision": "2", "bypassCidrs": PUSHED_BYPASS}}), 1)
        pushed = self.wait_for("the pushed bypass list", lambda: [
            e for e in self.logged("bypass cidrs updated") if e["count"] == "4"])
        self.assertEqual(len(pushed), 1)
        self.assertEqual(self.plane.push({"protocolVersion": 1, "chaosConfigChanged": {
            "revision": "4", "config": chaos([1, 2])}}), 1)
        updated = self.wait_for("the pushed chaos revision", lambda: self.logged("chaos config updated"))
        self.assertEqual([e["revision"] for e in updated], ["4"])
        self.wait_for("the pushed state", lambda: self.kv_counts() == (2, 3))
        # An older revision pushed again changes nothing.
        self.plane.push({"protocolVersion": 1, "chaosConfigChanged": {"revision": "3", "config": chaos([5])}})

        # A new game destination: the route provider answers after the budget, so the
        # decision goes direct for the budget, once, and the game traffic flows direct.
        self.assertEqual(self.send_until_echoed(), b"echo:hello", self.service.log())

        dest = "127.0.0.1:%d" % self.game_server.port
        # The decision may go direct before the route request has reached the fake.
        requests = self.wait_for("the route request",
                                 lambda: self.plane.requests_to("POST", "/v1/routing/by-destination-addr"))
        self.assertEqual(len(requests), 1)
        asked = json.loads(requests[0][3])
        self.assertEqual((asked["destIp"], asked["destPort"]), ("127.0.0.1", self.game_server.port))
        # The log is written on a thread of its own, and the decision is in force before the
        # data plane logs it: the echo may come before either line is in the file.
        elapsed = self.wait_for("the budget's log line", lambda: [
            e for e in self.logged("forwarding decision budget elapsed") if e["dest"] == dest])
        self.assertEqual(len(elapsed), 1)
        self.assertEqual(elapsed[0]["budget_ms"], str(BUDGET_MS))
        ready = self.wait_for("the decision's log line", lambda: [
            e for e in self.logged("forwarding decision ready") if e["dest"] == dest])
        self.assertEqual(len(ready), 1, self.service.log())
        self.assertEqual(ready[0]["decision_id"], elapsed[0]["decision_id"])
        self.assertEqual(ready[0]["selection"], "direct")
        self.assertEqual(ready[0]["decision_source"], "forwarding_decision_budget")
        self.assertEqual(ready[0]["decision_reason"], "forwarding_decision_budget_elapsed")
        self.assertEqual(ready[0]["direct_reason"], "forwarding_decision_budget_elapsed")
        self.assertEqual(ready[0]["budget_ms"], str(BUDGET_MS))

        # The late answer, once it is out, decides nothing more.
        self.wait_for("the late answer", lambda: self.plane.late_answers == 1)
        self.assertEqual(len([e for e in self.logged("forwarding decision ready") if e["dest"] == dest]), 1)
        self.assertEqual(self.kv_counts(), (2, 3))

        self.shut_down(self.service)
        log = self.service.log()
        self.assertNotIn("task failed", log)
        self.assertNotIn("local-token", log)


def line_of(log, message, field, value):
    """The number of the first log line with this message and field value, or None."""
    for number, line in enumerate(log.splitlines()):
        if ": " + message + " " in line and " %s=%s " % (field, value) in line + " ":
            return number
    return None


class MeasuredDecision(RoutingService):
    """The route provider answers at once with a Pendra bundle whose route enters the
    overlay at a loopback entry node, and a representative node-echo target on loopback;
    the budget leaves room to measure both."""

    budget_ms = MEASURED_BUDGET_MS
    route_delay = 0

    def setUp(self):
        self.echo = UdpPeer(node_echo)
        self.entry = UdpPeer(overlay_entry)
        self.addCleanup(self.echo.close)
        self.addCleanup(self.entry.close)
        super().setUp()

    def route_answer(self):
        answer = pop_answer(self.echo.addr, self.entry.addr)
        answer["bundleCandidatesByDestinationPop"]["fra"]["destinationIps"] = ["127.0.0.1"]
        return answer

    def test_core_measures_before_it_decides(self):
        # The run's overlay socket and probe registry are up before the first packet.
        self.wait_for("the data plane", lambda: self.logged("active route quality probe runner spawned"))
        # The game keeps sending while its packets are held back for the decision.
        dest = "127.0.0.1:%d" % self.game_server.port
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as game:
            game.bind(("127.0.0.1", 0))

            def sent_and_decided():
                game.sendto(b"hello", ("127.0.0.1", self.listen))
                return [e for e in self.logged("forwarding decision ready") if e["dest"] == dest]
            ready = self.wait_for("the decision", sent_and_decided)
        log = self.service.log()
        self.assertEqual(len(ready), 1, log)
        measured = [e for e in self.logged("direct-vs-overlay comparison measured") if e["dest"] == dest]
        self.assertEqual(len(measured), 1, log)
        compared = measured[0]
        self.assertLess(line_of(log, "direct-vs-overlay comparison measured", "dest", dest),
                        line_of(log, "forwarding decision ready", "dest", dest), log)
        self.assertEqual(compared["decision_id"], ready[0]["decision_id"])
        self.assertFalse([e for e in self.logged("forwarding decision budget elapsed") if e["dest"] == dest], log)

        # Both legs measured against the peers the answer named.
        self.assertEqual(compared["destination_kind"], "pendra")
        self.assertEqual(compared["direct_measurement_strategy"], "pendra_representative_node_echo")
        self.assertEqual(compared["direct_comparison_source"], "packet_p95")
        for leg, peer in (("direct", self.echo), ("overlay", self.entry)):
            with self.subTest(leg=leg):
                self.assertEqual(compared[leg + "_status"], "complete", compared)
                self.assertGreater(int(compared[leg + "_received_count"]), 0, compared)
                self.assertGreater(peer.received, 0)

        # The decision is the comparison's.
        self.assertEqual(ready[0]["decision_source"], "measured_comparison")
        self.assertIn(ready[0]["decision_reason"], MEASURED_REASONS)
        self.assertEqual(ready[0]["decision_reason"], compared["decision_reason"])
        self.assertEqual(ready[0]["selection"], compared["selection"])
        self.assertEqual(ready[0]["destination_kind"], "pendra")
        self.assertEqual(ready[0]["budget_ms"], str(MEASURED_BUDGET_MS))
        self.assertEqual(len(self.plane.requests_to("POST", "/v1/routing/by-destination-addr")), 1)

        self.shut_down(self.service)
        self.assertNotIn("task failed", self.service.log())


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main()
