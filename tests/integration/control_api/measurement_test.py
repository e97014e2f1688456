"""The manual measurement methods of a started tolv-service, seen from outside.

Usage: measurement_test.py <tolv-service>
"""

import os
import sys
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


class Measurement(ServiceTestCase):
    def shut_down(self, service):
        self.assertEqual(service.unary("Shutdown"), {})
        self.assertEqual(service.wait(), 0, service.log())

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
        service = self.start()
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


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main()
