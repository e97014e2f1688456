"""The active route's quality of a started tolv-service, seen from outside: a `core --local`
run routes a game session over an overlay route (a loopback entry node reflecting the probes,
a loopback egress answering node echo) and WatchActiveRouteQuality shows the route's start
record, its measured records with the alternative routes of the answer probed beside the
route in use, and, once the session has gone idle, the stale record and the ended session's
report, completed on the run-time once its late evidence had time to arrive, with both paths'
probe statistics and the overlay path's connection-quality score.

Usage: active_route_quality_test.py <tolv-service>
"""

import os
import queue
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_varint, parse_fields  # noqa: E402
from control_plane_routing_test import MEASURED_BUDGET_MS, RoutingService  # noqa: E402
from measurement_test import UdpPeer, node_echo, overlay_entry, pop_answer  # noqa: E402
from service_process import ServiceTestCase  # noqa: E402

# Fault net only: a healthy run shows each record within a few seconds.
WAIT = 30
OVERLAY_ROUTE = 2
# Routes of the answer beside the one in use (route 9): probed as alternatives.
ALTERNATIVE_ROUTES = ("21", "22")


def path_of(entry):
    """Route id, selected, available and whether a metric is present of one listed path."""
    path = parse_fields(entry[1][0]) if 1 in entry else {}
    return (path.get(1, [b""])[0].decode(), entry.get(2, [0])[0] == 1, entry.get(4, [0])[0] == 1, 3 in entry)


def quality(item):
    """The fields of one ActiveRouteQuality that the test reads."""
    fields = parse_fields(item)
    return {
        "session": fields.get(1, [b""])[0].decode(),
        "fingerprint": fields.get(2, [b""])[0].decode(),
        "route_state": fields.get(3, [0])[0],
        "stale": fields.get(5, [0])[0] == 1,
        "direct": parse_fields(fields[6][0]) if 6 in fields else None,
        "overlay": parse_fields(fields[7][0]) if 7 in fields else None,
        "paths": [parse_fields(p) for p in fields.get(12, [])],
    }


def loopback_answer(representative_addr, entry_addr, egress_addr):
    """A route answer for a game server on 127.0.0.1: the direct measurement's representative,
    one route entering the overlay at `entry_addr`, and its egress (answering node echo). With a
    silent representative the decision goes overlay; with a silent entry it goes direct."""
    answer = pop_answer(representative_addr, entry_addr)
    group = answer["bundleCandidatesByDestinationPop"]["fra"]
    group["destinationIps"] = ["127.0.0.1"]
    group["bundleCandidates"][0]["egress"]["addr"] = egress_addr
    return answer


class QualityWatch:
    """WatchActiveRouteQuality read on a thread of its own, every record queued."""

    def __init__(self, service):
        self.items = service.stream("WatchActiveRouteQuality", timeout=3 * WAIT)
        self.records = queue.Queue()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            for item in self.items:
                self.records.put(quality(item))
        except Exception:  # noqa: BLE001 - the stream ends when the test cancels it
            pass

    def next_matching(self, test, seen):
        """The first record passing `test`; every record read is appended to `seen`."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            try:
                record = self.records.get(timeout=0.2)
            except queue.Empty:
                continue
            seen.append(record)
            if test(record):
                return record
        return None

    def cancel(self):
        self.items.cancel()
        self.thread.join(timeout=5)


class ActiveRouteQuality(RoutingService):
    """The route provider answers at once with a bundle whose one route enters the overlay
    at a loopback entry node; its egress is a loopback node-echo responder. The direct
    measurement's representative stays silent, so the decision goes overlay."""

    budget_ms = MEASURED_BUDGET_MS
    route_delay = 0

    def setUp(self):
        self.egress = UdpPeer(node_echo)
        self.entry = UdpPeer(overlay_entry)
        self.silent = UdpPeer(lambda data: None)
        for peer in (self.egress, self.entry, self.silent):
            self.addCleanup(peer.close)
        super().setUp()

    def route_answer(self):
        answer = loopback_answer(self.silent.addr, self.entry.addr, self.egress.addr)
        bundle = answer["bundleCandidatesByDestinationPop"]["fra"]["bundleCandidates"][0]
        for route_id in ALTERNATIVE_ROUTES:
            bundle["routes"].append({"routeId": route_id, "entry": {"nodeId": "entry-" + route_id,
                                                                    "addr": self.entry.addr},
                                     "rttMs": 40.0, "hopCount": 3, "cost": 5.0})
        return answer

    def test_start_measured_and_stale_records(self):
        self.wait_for("the data plane", lambda: self.logged("active route quality probe runner spawned"))
        self.assertEqual(self.service.unary("SetAlternativeRouteProbeConfig", field_varint(1, 1)), {1: [1]})
        watch = QualityWatch(self.service)
        self.addCleanup(watch.cancel)
        ended = self.service.stream("WatchTrafficSessionEnded", timeout=3 * WAIT)
        self.addCleanup(ended.cancel)
        seen = []
        dest = "127.0.0.1:%d" % self.game_server.port
        sending = threading.Event()
        sending.set()

        def play():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as game:
                game.bind(("127.0.0.1", 0))
                while sending.is_set():
                    game.sendto(b"hello", ("127.0.0.1", self.listen))
                    time.sleep(0.02)
        player = threading.Thread(target=play, daemon=True)
        player.start()
        try:
            ready = self.wait_for("the decision", lambda: [
                e for e in self.logged("forwarding decision ready") if e["dest"] == dest])
            self.assertEqual(ready[0]["selection"], "overlay", self.service.log())

            started = watch.next_matching(
                lambda q: q["route_state"] == OVERLAY_ROUTE and not q["stale"] and q["overlay"] is None, seen)
            self.assertIsNotNone(started, "no start record among %r\n%s" % (seen, self.service.log()))
            self.assertTrue(started["session"])
            self.assertTrue(started["fingerprint"])
            self.assertEqual(started["paths"], [], "a start record lists no paths")

            measured = watch.next_matching(
                lambda q: q["fingerprint"] == started["fingerprint"] and q["overlay"] is not None, seen)
            self.assertIsNotNone(measured, "no measured record among %r\n%s" % (seen, self.service.log()))
            self.assertFalse(measured["stale"])
            self.assertEqual(measured["session"], started["session"])
            self.assertGreater(measured["overlay"].get(5, [0])[0], 0, "overlay samples")
            self.assertIsNotNone(measured["direct"], "the egress answers node echo")
            self.assertGreater(measured["direct"].get(5, [0])[0], 0, "direct samples")
            # The routes in use first, then the answer's other routes, each measured.
            listed = watch.next_matching(lambda q: q["fingerprint"] == started["fingerprint"] and any(
                not selected and available and metric for _, selected, available, metric in map(path_of, q["paths"])),
                seen)
            self.assertIsNotNone(listed, "no measured alternative among %r\n%s" % (seen[-5:], self.service.log()))
            paths = [path_of(p) for p in listed["paths"]]
            selected = [route for route, chosen, _, _ in paths if chosen]
            alternatives = [route for route, chosen, _, _ in paths if not chosen]
            self.assertIn("9", selected, paths)
            self.assertTrue(set(alternatives) <= set(ALTERNATIVE_ROUTES) and alternatives, paths)
            self.assertEqual(paths[:len(selected)], [p for p in paths if p[1]], "the routes in use come first")
            self.assertGreater(self.entry.received, 0)
            self.assertGreater(self.egress.received, 0)
            started_logs = self.logged("active route quality probing started")
            self.assertEqual(len(started_logs), 1, self.service.log())
            self.assertEqual(started_logs[0]["route_count"], "1")
        finally:
            sending.clear()
            player.join()

        # The game goes quiet: the route goes idle and its last record turns stale.
        stale = watch.next_matching(lambda q: q["stale"], seen)
        self.assertIsNotNone(stale, "no stale record among %r\n%s" % (seen[-5:], self.service.log()))
        self.assertNotEqual(stale["route_state"], OVERLAY_ROUTE)
        ended_ids = []
        report = None
        for item in ended:
            ended_ids.append(parse_fields(item).get(1, [b""])[0].decode())
            if ended_ids[-1] == started["session"]:
                report = parse_fields(item)
                break
        self.assertIn(started["session"], ended_ids)
        # The completed snapshot carries the session's probe evidence: both paths'
        # statistics and, the game being cs2.exe, the overlay path's CQS. (Its match
        # score needs windows with enough probes, which a loaded machine may not give.)
        summary = parse_fields(report[15][0])
        self.assertEqual(summary[1], [3], "probe summary version")
        overlay_metrics = parse_fields(summary[3][0])
        self.assertGreater(overlay_metrics[4][0], 0, "overlay attempts")
        self.assertEqual(overlay_metrics.get(9), [1], "complete")
        self.assertGreater(parse_fields(summary[2][0])[4][0], 0, "direct attempts")
        overlay_cqs = parse_fields(report[13][0])
        self.assertIn(1, overlay_cqs, "whole-session score")
        self.assertEqual(overlay_cqs[2], overlay_metrics[4], "the score's attempts are the path's")

        self.shut_down(self.service)
        self.assertNotIn("task failed", self.service.log())
        self.assertNotIn("session report drain requires runtime", self.service.log())


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main()
