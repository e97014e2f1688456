"""The waiting measurement methods of a started tolv-service, seen from outside.

Usage: waiting_measurement_test.py <tolv-service>
"""

import os
import sys
import time
import unittest

import grpc

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, parse_fields  # noqa: E402
from measurement_test import FakeControlPlane, UdpPeer, node_echo, overlay_entry, pop_answer  # noqa: E402
from service_process import ServiceTestCase  # noqa: E402

INVALID = grpc.StatusCode.INVALID_ARGUMENT
PRECONDITION = grpc.StatusCode.FAILED_PRECONDITION
# Fault net only: a healthy run takes a fraction of it.
WAIT = 20


def target(pop, game=b"cs2", provider=b"pendra"):
    return field_bytes(1, field_bytes(1, pop) + field_bytes(2, game) + field_bytes(3, provider))


class WaitingMeasurement(ServiceTestCase):
    def test_bad_target_lists_are_refused_with_their_texts(self):
        service = self.start()
        cases = [
            (target(b" \xc2\xa0"), "destination_pop_id must not be empty"),
            (target(b"fra", game=b" "), "game_id must not be empty"),
            (target(b"fra", provider=b"\t"), "provider must not be empty"),
            (b"".join(target(pop) for pop in (b"a", b"b", b"c", b"d", b"e")),
             "at most 4 waiting measurement targets are allowed"),
        ]
        for request, text in cases:
            with self.subTest(text=text):
                self.assertEqual(service.refused("SetWaitingMeasurementTargets", request), (INVALID, text))
        self.shut_down(service)

    def test_targets_are_set_and_their_quality_is_streamed(self):
        service = self.start()
        items = service.stream("WatchWaitingMeasurementQuality")
        self.assertEqual(service.unary("Stop"), {})
        self.assertEqual(service.unary("Start"), {})
        reply = service.unary("SetWaitingMeasurementTargets",
                              target(b" fra ") + target(b"fra", game=b"other") + target(b"ams"))
        kept = [parse_fields(t) for t in reply[1]]
        self.assertEqual([(t[1], t[2], t[3]) for t in kept],
                         [([b"fra"], [b"cs2"], [b"pendra"]), ([b"ams"], [b"cs2"], [b"pendra"])])
        first = reply[2][0]
        self.assertGreater(first, 0)

        # Emptying the list stops both: each is reported unavailable under the new revision.
        emptied = service.unary("SetWaitingMeasurementTargets")
        self.assertEqual(emptied.get(1), None)
        revision = emptied[2][0]
        self.assertGreater(revision, first)
        seen = set()
        for raw in items:
            item = parse_fields(raw)
            if 2 not in item:
                continue  # a quality entry: a target's loop reported before it stopped
            notice = parse_fields(item[2][0])
            if notice[2] == [revision]:
                seen.add(notice[1][0])
            if seen == {b"ams", b"fra"}:
                break
        items.cancel()

        # Without a run only an empty list is taken.
        self.assertEqual(service.unary("Stop"), {})
        self.assertEqual(service.refused("SetWaitingMeasurementTargets", target(b"fra")),
                         (PRECONDITION, "client runtime is not running"))
        self.assertIn(2, service.unary("SetWaitingMeasurementTargets"))
        self.shut_down(service)

    def test_a_target_is_measured_through_the_route_provider(self):
        echo = UdpPeer(node_echo)
        logical_ids = set()

        def entry_answer(data):
            logical_ids.add(int.from_bytes(data[10:18], "big") >> 16)
            return overlay_entry(data)

        entry = UdpPeer(entry_answer)
        plane = FakeControlPlane(pop_answer(echo.addr, entry.addr))
        self.addCleanup(echo.close)
        self.addCleanup(entry.close)
        self.addCleanup(plane.close)
        service = self.start(extra_args=["--log-filter", "debug"])
        self.assertEqual(service.unary("SetTolvApiSession", field_bytes(1, plane.base_url.encode()) +
                                       field_bytes(3, b"token-1")), {})
        # The overlay arm needs the run's overlay socket, lent once its data plane is up.
        deadline = time.monotonic() + WAIT
        while "active route quality probe runner spawned" not in service.log():
            self.assertLess(time.monotonic(), deadline, service.log())
            time.sleep(0.05)

        items = service.stream("WatchWaitingMeasurementQuality", timeout=3 * WAIT)
        revision = service.unary("SetWaitingMeasurementTargets", target(b"fra"))[2][0]
        measured = None
        deadline = time.monotonic() + WAIT
        for raw in items:
            self.assertLess(time.monotonic(), deadline, service.log())
            item = parse_fields(raw)
            if 1 not in item:
                continue
            quality = parse_fields(item[1][0])
            self.assertEqual(quality[1], [b"fra"])
            counted = [parse_fields(quality[arm][0]).get(5, [0])[0] for arm in (8, 9) if arm in quality]
            if any(counted):
                measured = quality
                break
        self.assertIsNotNone(measured, service.log())
        self.assertEqual(measured[2], [revision])
        self.assertTrue(measured[7][0].startswith(b"waiting-route-v2|3:fra|"), measured[7])
        self.assertGreaterEqual(echo.received + entry.received, 1)
        self.assertEqual(plane.requests[0][1].get("destinationPopId"), "fra")

        # Besides its arms, the new generation compares its plan once, with a finite run of
        # its own (at most 256 node-echo requests from a socket of its own, as many overlay
        # probes). Once that is done the target probes at its arms' cadence alone: one
        # node-echo request and one new overlay probe per 50 ms tick, from one port.
        while "transport prediction evaluated" not in service.log():
            self.assertLess(time.monotonic(), deadline, service.log())
            time.sleep(0.05)
        before, ids_before, began = dict(echo.ports), len(logical_ids), time.monotonic()
        time.sleep(3)
        after, ids_after = dict(echo.ports), len(logical_ids)
        # Ticks in the span, and room for datagrams a busy machine held back before it.
        ticks = (time.monotonic() - began) / 0.05 + 10
        grown = {port: n - before.get(port, 0) for port, n in after.items() if n != before.get(port, 0)}
        self.assertEqual(len(grown), 1, (before, after))
        self.assertLessEqual(list(grown.values())[0], ticks, (before, after))
        self.assertLessEqual(ids_after - ids_before, ticks)
        plan = {port: n for port, n in after.items() if port not in grown}
        self.assertLessEqual(len(plan), 1, after)
        self.assertTrue(all(n <= 256 for n in plan.values()), after)

        # An empty list ends it: the target is reported unavailable under the new revision.
        emptied = service.unary("SetWaitingMeasurementTargets")[2][0]
        self.assertGreater(emptied, revision)
        gone = None
        for raw in items:
            self.assertLess(time.monotonic(), deadline + WAIT, service.log())
            item = parse_fields(raw)
            if 2 in item:
                gone = parse_fields(item[2][0])
                if gone[2] == [emptied]:
                    break
        items.cancel()
        self.assertIsNotNone(gone, service.log())
        self.assertEqual((gone[1], gone[2]), ([b"fra"], [emptied]))
        self.shut_down(service)


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main()
