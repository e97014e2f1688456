"""The location methods of a started tolv-service, asked by an independent gRPC client,
with the three geolocation services played by fakes on 127.0.0.1.

Usage: location_test.py <tolv-service>
"""

import os
import struct
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, parse_fields  # noqa: E402
from service_process import ServiceTestCase, json_answer, wait_for  # noqa: E402


class FakeGeoService:
    """GET answers by path from a table (404 for any other path, or no answer until it
    stops with `hang_others`), every path recorded."""

    def __init__(self, answers, hang_others=False):
        self.lock = threading.Lock()
        self.paths = []
        self.stopping = threading.Event()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with fake.lock:
                    fake.paths.append(self.path)
                path = self.path.split("?")[0]
                if path in answers:
                    json_answer(self, 200, answers[path])
                elif hang_others:
                    fake.stopping.wait()
                else:
                    json_answer(self, 404, {})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def seen(self):
        with self.lock:
            return list(self.paths)

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()


def location_of(answer):
    """The location message of a GetUserGeo or GetDestinationGeo answer, or None."""
    fields = parse_fields(answer)
    if 1 not in fields:
        return None
    loc = parse_fields(fields[1][0])
    text = {n: loc.get(n, [b""])[0].decode() for n in (1, 2, 3, 4, 7)}
    coords = {n: struct.unpack("<d", loc[n][0])[0] for n in (5, 6) if n in loc}
    return text, coords


def where(service, addr, timeout=30):
    return location_of(service.unary_raw("GetDestinationGeo", field_bytes(1, addr), timeout=timeout))


class Location(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.primary = FakeGeoService({
            "/json/": {"ip": "203.0.113.9", "city": "Berlin", "region": "BE", "country_name": "Germany",
                       "org": "AS64500 Example Net", "latitude": 52.5, "longitude": 13.4},
            "/8.8.4.4/json/": {"ip": "8.8.4.4", "city": "Ashburn", "latitude": 39, "longitude": -77.5},
        })
        self.fallback = FakeGeoService({})
        self.destination = FakeGeoService({
            "/8.8.8.8": {"ip": "8.8.8.8", "success": True, "city": " Mountain View ", "region": "CA",
                         "country": "United States", "latitude": 37.4, "longitude": -122.1},
            "/8.8.4.4": {"ip": "8.8.4.4", "success": False},
        })
        self.point_at_fakes()

    def point_at_fakes(self):
        for name, fake in (("PRIMARY", self.primary), ("FALLBACK", self.fallback),
                           ("DESTINATION", self.destination)):
            os.environ["CORVAN_GEO_%s_URL" % name] = fake.origin

    def tearDown(self):
        super().tearDown()
        for fake in (self.primary, self.fallback, self.destination):
            fake.stop()
        for name in ("PRIMARY", "FALLBACK", "DESTINATION"):
            os.environ.pop("CORVAN_GEO_%s_URL" % name, None)

    def test_user_and_destination_locations(self):
        service = self.start()

        for _ in range(2):
            text, coords = location_of(service.unary_raw("GetUserGeo"))
            self.assertEqual(text, {1: "203.0.113.9", 2: "Berlin", 3: "BE", 4: "Germany", 7: "Example Net"})
            self.assertEqual(coords, {5: 52.5, 6: 13.4})
        self.assertEqual(self.primary.seen(), ["/json/"], "the second answer came from memory")

        text, coords = where(service, "8.8.8.8:27015")
        self.assertEqual(text, {1: "8.8.8.8", 2: "Mountain View", 3: "CA", 4: "United States", 7: ""})
        self.assertEqual(coords, {5: 37.4, 6: -122.1})
        self.assertEqual(where(service, "8.8.4.4:1")[0][2], "Ashburn", "success false asks the primary")
        self.assertIsNone(where(service, "8.8.4.4"), "no port")
        self.assertIsNone(where(service, "192.168.1.20:1"))
        self.assertIsNone(where(service, "[fe80::1%1]:1"))
        self.assertIsNone(where(service, "1.1.1.1:1"), "found nowhere")
        where(service, "8.8.8.8:1")
        where(service, "1.1.1.1:2")
        self.assertEqual(self.destination.seen(), [
            "/8.8.8.8?fields=ip,success,city,region,country,latitude,longitude",
            "/8.8.4.4?fields=ip,success,city,region,country,latitude,longitude",
            "/1.1.1.1?fields=ip,success,city,region,country,latitude,longitude",
        ], "cached per address")
        self.assertEqual(self.primary.seen(), ["/json/", "/8.8.4.4/json/", "/1.1.1.1/json/"])
        self.assertEqual(self.fallback.seen(), [])
        self.shut_down(service)

    def test_a_hanging_lookup_holds_up_no_other(self):
        # Both services answer 8.8.8.8 and hang on every other address.
        self.primary.stop()
        self.destination.stop()
        self.primary = FakeGeoService({}, hang_others=True)
        self.destination = FakeGeoService({
            "/8.8.8.8": {"ip": "8.8.8.8", "success": True, "city": "Mountain View", "latitude": 37.4,
                         "longitude": -122.1},
        }, hang_others=True)
        self.point_at_fakes()
        service = self.start()
        self.assertEqual(where(service, "8.8.8.8:27015")[0][2], "Mountain View")

        with ThreadPoolExecutor(max_workers=11) as pool:
            slow = pool.submit(where, service, "9.9.9.9:27015")
            wait_for(lambda: "/9.9.9.9" in [p.split("?")[0] for p in self.destination.seen()], "the hanging lookup")
            started = time.monotonic()
            self.assertEqual(where(service, "8.8.8.8:27015")[0][2], "Mountain View")
            cached_s = time.monotonic() - started
            # Only the fault is bounded: behind the lookup it took one time limit (10 s).
            self.assertLess(cached_s, 3, "the cached answer waited for the lookup in flight")

            def answered_at(addr):
                return where(service, addr), time.monotonic()

            started = time.monotonic()
            many = [pool.submit(answered_at, "9.9.8.%d:27015" % i) for i in range(1, 11)]
            answers = [call.result() for call in many]
            self.assertEqual([answer for answer, _ in answers], [None] * 10)
            many_s = time.monotonic() - started
            self.assertIsNone(slow.result())
        # All ten asked at once end together, each after one time limit (about 10 s), where one
        # after the other they ended a time limit apart.
        times = [at for _, at in answers]
        spread = max(times) - min(times)
        sys.stderr.write("cached answer %.3f s, ten new addresses %.1f s, %.3f s apart\n" % (cached_s, many_s, spread))
        self.assertLess(spread, 5, "a new address waited for another's lookup")

        log = service.log()
        for message in ("geo: ipwho request failed", "geo: ipapi request failed"):
            self.assertEqual(log.count(message), 1, "one WARN for repeated %r: %s" % (message, log))
        self.shut_down(service)


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main()
