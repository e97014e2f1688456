"""The manual measurement methods of a started tolv-service, seen from outside.

Usage: measurement_test.py <tolv-service>
"""

import collections
import http.server
import json
import os
import socket
import sys
import threading
import time
import unittest

import grpc

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, field_varint, parse_fields  # noqa: E402
from service_process import ServiceTestCase  # noqa: E402

INVALID = grpc.StatusCode.INVALID_ARGUMENT
NOT_FOUND = grpc.StatusCode.NOT_FOUND
PRECONDITION = grpc.StatusCode.FAILED_PRECONDITION


def start_request(pop=b"fra", game=b"cs2", provider=b"pendra", config=None, bypass=False):
    request = field_bytes(1, pop) + field_bytes(2, game) + field_bytes(3, provider)
    if config is not None:
        body = b"".join(field_varint(number, value) for number, value in config.items() if value)
        request += field_bytes(4, body)
    if bypass:
        request += field_varint(5, 1)
    return request


class UdpPeer:
    """A loopback UDP peer answering each datagram with `answer(data)` (None: no answer);
    counts the datagrams per source port."""

    def __init__(self, answer):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.received = 0
        self.ports = collections.Counter()
        self._answer = answer
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            try:
                data, peer = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            self.received += 1
            self.ports[peer[1]] += 1
            out = self._answer(data)
            if out is not None:
                self.sock.sendto(out, peer)

    def close(self):
        self._stop = True
        self._thread.join()
        self.sock.close()


def node_echo(data):
    """The node-echo reply: the request's first 26 bytes with the reply type."""
    if len(data) < 26:
        return None
    out = bytearray(64)
    out[:26] = data[:26]
    out[1] = 0x05
    return bytes(out)


def overlay_entry(data):
    """An overlay entry node reflecting a probe request as its reply."""
    if len(data) != 64:
        return None
    out = bytearray(data)
    out[1] = 0x07
    return bytes(out)


class FakeControlPlane:
    """Answers GET /v1/client/bootstrap with `bootstrap` (no bypass list, catalogue or
    first-mile targets unless given), POST /v1/routing/by-destination-pop with `answer`
    (a dict, sent as JSON) or with `status`, and, when `live_session` is given, PUT
    /v1/client/live-sessions/current with it, and when `diagnostic_grant` is given, POST
    /v1/diagnostic-bundles with it; every other request gets 404. Keeps the route request
    bodies, the live-session upserts and the diagnostic grant requests it got."""

    def __init__(self, answer, status=200, bootstrap=None, live_session=None, diagnostic_grant=None):
        plane = self
        self.answer = answer
        self.status = status
        self.bootstrap = {} if bootstrap is None else bootstrap
        self.live_session = live_session
        self.diagnostic_grant = diagnostic_grant
        self.requests = []
        self.upserts = []
        self.grant_requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _reply(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if plane.diagnostic_grant is not None and self.path == "/v1/diagnostic-bundles":
                    plane.grant_requests.append(json.loads(body or b"{}"))
                    self._reply(200, json.dumps(plane.diagnostic_grant).encode())
                    return
                if self.path != "/v1/routing/by-destination-pop":
                    self._reply(404, b"{}")
                    return
                plane.requests.append((dict(self.headers), json.loads(body or b"{}")))
                self._reply(plane.status, json.dumps(plane.answer).encode())

            def do_PUT(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if plane.live_session is None or self.path != "/v1/client/live-sessions/current":
                    self._reply(404, b"{}")
                    return
                plane.upserts.append(json.loads(body or b"{}"))
                self._reply(200, json.dumps(plane.live_session).encode())

            def do_GET(self):
                if self.path.split("?")[0] == "/v1/client/bootstrap":
                    self._reply(200, json.dumps(plane.bootstrap).encode())
                else:
                    self._reply(404, b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base_url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def pop_answer(echo_addr, entry_addr, route_id=9):
    return {
        "bundleCandidatesByDestinationPop": {
            "fra": {
                "destinationKind": "DESTINATION_KIND_PENDRA",
                "destinationIps": ["203.0.113.50"],
                "bundleCandidates": [{
                    "egress": {"nodeId": "node-c", "addr": "203.0.113.3:7000"},
                    "cost": 1.0,
                    "routes": [{"routeId": str(route_id), "entry": {"nodeId": "entry-1", "addr": entry_addr},
                                "rttMs": 20.0, "hopCount": 3, "cost": 1.0}],
                }],
            },
        },
        "directMeasurementContextsByDestinationPop": {
            "fra": {
                "destinationKind": "DESTINATION_KIND_PENDRA",
                "destinationPopId": "fra",
                "directMeasurementStrategy": "DIRECT_MEASUREMENT_STRATEGY_PENDRA_REPRESENTATIVE_NODE_ECHO",
                "representativeEgressNodeEchoTarget": {"nodeId": "node-a", "addr": echo_addr},
            },
        },
    }


class Measurement(ServiceTestCase):
    def test_bad_requests_are_refused_with_their_texts(self):
        service = self.start()
        limits = [
            ({1: 61}, "measurement duration_secs must be <= 60"),
            ({2: 257}, "measurement probe_rate_pps must be <= 256"),
            ({3: 3601}, "measurement cache_ttl_seconds must be <= 3600"),
            ({4: 100}, "measurement probe_timeout_ms must equal the canonical 200 ms loss timeout"),
            ({5: 49}, "measurement snapshot_interval_ms must be >= 50"),
            ({5: 5001}, "measurement snapshot_interval_ms must be <= 5000"),
        ]
        for config, text in limits:
            with self.subTest(config=config):
                self.assertEqual(service.refused("StartMeasurement", start_request(config=config)),
                                 (INVALID, text))
        texts = [
            (start_request(pop=b"   ", game=b" ", provider=b""), "destination_pop_id must not be empty"),
            (start_request(game=b"\t"), "game_id must not be empty"),
            (start_request(provider=b"\xe3\x80\x80"), "provider must not be empty"),
        ]
        for request, text in texts:
            with self.subTest(text=text):
                self.assertEqual(service.refused("StartMeasurement", request), (INVALID, text))
        code, _ = service.refused("StartMeasurement", start_request(pop=b"\xff"))
        self.assertEqual(code, grpc.StatusCode.INTERNAL)
        for method in ("GetMeasurement", "WatchMeasurement"):
            with self.subTest(method=method):
                if method == "GetMeasurement":
                    self.assertEqual(service.refused(method, field_bytes(1, " \u00a0".encode())),
                                     (INVALID, "destination_pop_id must not be empty"))
                    self.assertEqual(service.refused(method, field_bytes(1, b"nowhere")),
                                     (NOT_FOUND, "measurement job not found"))
                else:
                    for request, code, text in (
                            (field_bytes(1, b" "), INVALID, "destination_pop_id must not be empty"),
                            (field_bytes(1, b"nowhere"), NOT_FOUND, "measurement job not found")):
                        items = service.stream(method, request)
                        with self.assertRaises(grpc.RpcError) as ended:
                            next(items)
                        self.assertEqual((ended.exception.code(), ended.exception.details()), (code, text))
        self.shut_down(service)

    def test_a_job_from_start_to_its_end(self):
        # A control plane that refuses route requests ends the job at once; without one the
        # request would wait out the API session's 30 s.
        plane = FakeControlPlane({}, status=500)
        self.addCleanup(plane.close)
        service = self.start()
        self.assertEqual(service.unary("SetTolvApiSession", field_bytes(1, plane.base_url.encode()) +
                                       field_bytes(3, b"token-1")), {})
        limits = {1: 60, 2: 256, 3: 3600, 4: 200, 5: 5000}
        first = service.unary("StartMeasurement", start_request(config=limits))
        self.assertEqual(first[6], [1])  # pending
        self.assertEqual(first[7], first[8])  # created = updated
        job_id = first[1][0].decode()
        self.assertTrue(job_id.startswith("pendra:cs2:overlay:fra:"), job_id)
        for absent in (9, 10, 12, 13, 17, 22, 30, 31):
            self.assertNotIn(absent, first)

        # The job's end comes through the stream; a padded id finds it.
        items = service.stream("WatchMeasurement", field_bytes(1, b"  fra "))
        states = []
        for raw in items:
            item = parse_fields(raw)
            states.append(item[6][0])
            if item[6][0] in (4, 5):
                break
        items.cancel()
        self.assertIn(states[-1], (4, 5))
        got = service.unary("GetMeasurement", field_bytes(1, b"fra"))
        self.assertEqual(got[1], [job_id.encode()])
        if got[6] == [5]:
            self.assertTrue(got[18][0].startswith(b"route request failed: "), got[18])
            self.assertEqual(got[10] if 10 in got else [0], [0])

        # A finished job may be replaced; without a runtime it may not.
        time.sleep(0.01)
        again = service.unary("StartMeasurement", start_request(config=limits, bypass=True))
        self.assertNotEqual(again[1], [job_id.encode()])
        self.assertEqual(service.unary("Stop"), {})
        for bypass in (False, True):
            with self.subTest(bypass=bypass):
                self.assertEqual(service.refused("StartMeasurement", start_request(pop=b"ams", bypass=bypass)),
                                 (PRECONDITION, "runtime is not started; control plane is not connected"))
        self.shut_down(service)


    def watch_to_end(self, service, pop=b"fra"):
        """The states a watch sees until the job ends, and the last item."""
        items = service.stream("WatchMeasurement", field_bytes(1, pop))
        states, last = [], None
        for raw in items:
            last = parse_fields(raw)
            states.append(last[6][0])
            if last[6][0] in (4, 5):
                break
        items.cancel()
        return states, last

    def test_a_job_measures_through_the_route_provider(self):
        echo = UdpPeer(node_echo)
        entry = UdpPeer(overlay_entry)
        plane = FakeControlPlane(pop_answer(echo.addr, entry.addr))
        self.addCleanup(echo.close)
        self.addCleanup(entry.close)
        self.addCleanup(plane.close)
        service = self.start()
        self.assertEqual(service.unary("SetTolvApiSession", field_bytes(1, plane.base_url.encode()) +
                                       field_bytes(3, b"token-1")), {})
        # The run lends its overlay socket and probe registry once its data plane is up.
        deadline = time.monotonic() + 20
        while "active route quality probe runner spawned" not in service.log():
            self.assertLess(time.monotonic(), deadline, service.log())
            time.sleep(0.05)
        one_second = {1: 1, 2: 10}

        first = service.unary("StartMeasurement", start_request(config=one_second))
        self.assertEqual(first[6], [1], first)  # pending
        job_id = first[1][0]
        # An equal start while it runs is the same job; a different one is refused.
        self.assertEqual(service.unary("StartMeasurement", start_request(config=one_second))[1], [job_id])
        code, text = service.refused("StartMeasurement", start_request(game=b"dota2", config=one_second))
        self.assertEqual(code, PRECONDITION)
        self.assertTrue(text.startswith("measurement job already running for destination_pop_id fra with "
                                        "different settings: existing job_id=" + job_id.decode()), text)

        states, done = self.watch_to_end(service)
        self.assertEqual(states[-1], 4, (done, service.log()))
        self.assertEqual(states, sorted(states))  # never backwards
        self.assertEqual(done[1], [job_id])
        self.assertIn(9, done)  # completed_at_ms
        self.assertEqual(done[10][0] - done[9][0], 300000)  # the default time to live
        direct = parse_fields(done[22][0])
        self.assertEqual(direct[16], [b"node-a"])
        self.assertEqual(direct[8], [10])  # every node-echo probe answered
        self.assertGreaterEqual(echo.received, 10)
        routes = [parse_fields(r) for r in done[17]]
        self.assertEqual([r[1] for r in routes], [[9]])
        self.assertEqual(done[19], [b"node-c"])
        explanation = parse_fields(done[28][0])
        self.assertTrue(any(v.startswith(b"waiting-route-v2|3:fra|") for vs in explanation.values()
                            for v in vs if isinstance(v, bytes)), explanation)
        # The overlay leg: probes through the run's overlay socket to the entry node.
        self.assertEqual(done.get(26), [1], (entry.received, service.log()))  # overlay outcome Complete
        self.assertEqual(done[15], [10])
        self.assertGreaterEqual(entry.received, 10)

        # The request the route provider got.
        self.assertEqual(len(plane.requests), 1)
        headers, body = plane.requests[0]
        self.assertEqual(body.get("destinationPopId", body.get("destination_pop_id")), "fra")

        # A fresh result is reused; a bypass starts a new job seeded with it.
        again = service.unary("StartMeasurement", start_request(config=one_second))
        self.assertEqual((again[1], again[6]), ([job_id], [4]))
        time.sleep(0.01)
        bypass = service.unary("StartMeasurement", start_request(config=one_second, bypass=True))
        self.assertNotEqual(bypass[1], [job_id])
        self.assertEqual(bypass[6], [1])
        self.assertIn(22, bypass)  # carries the cached direct section
        states, _ = self.watch_to_end(service)
        self.assertEqual(states[-1], 4)
        self.assertEqual(len(plane.requests), 2)

        # A routing failure fails the job with the provider's text.
        plane.status = 500
        failed = service.unary("StartMeasurement", start_request(pop=b"ams", config=one_second))
        self.assertEqual(failed[6], [1])
        states, end = self.watch_to_end(service, b"ams")
        self.assertEqual(states[-1], 5)
        self.assertTrue(end[18][0].startswith(b"route request failed: "), end[18])
        self.assertIn(b"http 500", end[18][0])
        self.assertEqual(end[26], [3])  # overlay outcome Failed
        self.shut_down(service)


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main()
