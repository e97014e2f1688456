"""The local control API server driven by an independent gRPC client (python3-grpcio),
through generic byte-level stubs.

Usage: grpc_interop_test.py <tolv_grpc_test_server>
"""

import concurrent.futures
import os
import sys
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from grpc_test_util import (PREFIX, TestServer, eventually, field_bytes,  # noqa: E402
                            field_varint, parse_fields)

SERVER_BINARY = None
server = None

CHANNEL_OPTIONS = [("grpc.max_receive_message_length", -1),
                   ("grpc.max_send_message_length", -1),
                   ("grpc.enable_retries", 0)]


def setUpModule():
    global server
    server = TestServer(SERVER_BINARY, churn_hz=1000)


def tearDownModule():
    server.stop()


def unary(channel, method):
    return channel.unary_unary(PREFIX + method, request_serializer=None,
                               response_deserializer=None)


def streaming(channel, method):
    return channel.unary_stream(PREFIX + method, request_serializer=None,
                                response_deserializer=None)


def counters(channel):
    fields = parse_fields(unary(channel, "GetSessionInfo")(b"", timeout=10))
    return (fields.get(1, [0])[0], fields.get(3, [0])[0], fields.get(8, [0])[0])


class GrpcTestCase(unittest.TestCase):
    def setUp(self):
        self.channel = grpc.insecure_channel(server.address, options=CHANNEL_OPTIONS)

    def tearDown(self):
        self.channel.close()

    def assert_status(self, call, code, details):
        with self.assertRaises(grpc.RpcError) as caught:
            call()
        self.assertEqual(caught.exception.code(), code)
        if details is not None:
            self.assertEqual(caught.exception.details(), details)


class Unary(GrpcTestCase):
    def test_reply(self):
        reply = parse_fields(unary(self.channel, "GetCoreInfo")(b"", timeout=10))
        self.assertEqual(reply[1], [b"core"])
        self.assertEqual(reply[2], [4242])
        self.assertEqual(reply[3], [b"0.1.0"])

    def test_empty_request_with_unknown_fields_is_served(self):
        reply = parse_fields(unary(self.channel, "GetCoreInfo")(field_varint(15, 1), timeout=10))
        self.assertEqual(reply[1], [b"core"])

    def test_operation_status_reaches_the_client_unchanged(self):
        self.assert_status(
            lambda: unary(self.channel, "SetLossMitigation")(field_varint(2, 31), timeout=10),
            grpc.StatusCode.INVALID_ARGUMENT, "loss mitigation delay must be between 0 and 30 ms")

    def test_rows_without_an_operation(self):
        for method in ["Stop", "GetMeasurement", "SetRoutingTestOverrides"]:
            with self.subTest(method):
                self.assert_status(lambda: unary(self.channel, method)(b"", timeout=10),
                                   grpc.StatusCode.UNIMPLEMENTED, method + " is not available yet")

    def test_unknown_methods(self):
        before = counters(self.channel)[0]
        for path in [PREFIX + "getCoreInfo", PREFIX + "GetCoreInfo/", "/other.Service/Method"]:
            with self.subTest(path):
                call = self.channel.unary_unary(path)
                self.assert_status(lambda: call(b"", timeout=10), grpc.StatusCode.UNIMPLEMENTED,
                                   None)
        self.assertEqual(counters(self.channel)[0], before)

    def test_compressed_request_is_refused(self):
        before = counters(self.channel)[0]
        self.assert_status(
            lambda: unary(self.channel, "GetCoreInfo")(b"", timeout=10,
                                                       compression=grpc.Compression.Gzip),
            grpc.StatusCode.UNIMPLEMENTED,
            "Content is compressed with `gzip` which isn't supported")
        self.assertEqual(counters(self.channel)[0], before)

    def test_request_size_limit(self):
        # One string field: key, four-byte length, then the text.
        largest = field_bytes(1, "m" * (4194304 - 5))
        self.assertEqual(len(largest), 4194304)
        reply = unary(self.channel, "SetEnabledGameModes")(largest, timeout=30)
        self.assertEqual(reply, largest)

        before = counters(self.channel)[0]
        self.assert_status(
            lambda: unary(self.channel, "SetEnabledGameModes")(field_bytes(1, "m" * (4194304 - 4)),
                                                               timeout=30),
            grpc.StatusCode.OUT_OF_RANGE,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: "
            "4194304 bytes")
        self.assertEqual(counters(self.channel)[0], before)

    def test_malformed_request(self):
        self.assert_status(
            lambda: unary(self.channel, "SetEnabledGameModes")(field_varint(1, 1), timeout=10),
            grpc.StatusCode.INTERNAL,
            "failed to decode Protobuf message: SetEnabledGameModesRequest.enabled_game_modes: "
            "invalid wire type: Varint (expected LengthDelimited)")

    def test_concurrent_calls_on_shared_and_separate_channels(self):
        channels = [self.channel] * 8 + [grpc.insecure_channel(server.address) for _ in range(8)]
        watch = streaming(self.channel, "WatchKvCounts")(b"", timeout=30)
        next(watch)

        def work(i):
            call = unary(channels[i], "SetEnabledGameModes")
            for n in range(40):
                request = field_bytes(1, "mode-%d-%d" % (i, n))
                if call(request, timeout=10) != request:
                    return False
            return True

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            self.assertTrue(all(pool.map(work, range(16))))
        next(watch)
        watch.cancel()
        for c in channels[8:]:
            c.close()


class Streaming(GrpcTestCase):
    def test_items_then_failure_status(self):
        call = streaming(self.channel, "WatchLifecycle")(b"", timeout=10)
        items = []
        with self.assertRaises(grpc.RpcError) as caught:
            for item in call:
                items.append(item)
        self.assertEqual([parse_fields(i)[1] for i in items], [[1], [2]])
        self.assertEqual(caught.exception.code(), grpc.StatusCode.FAILED_PRECONDITION)
        self.assertEqual(caught.exception.details(), "lifecycle stream failed")

    def test_refusals_before_the_stream(self):
        for pop, code, details in [
                ("", grpc.StatusCode.INVALID_ARGUMENT, "destination_pop_id must not be empty"),
                ("missing", grpc.StatusCode.NOT_FOUND, "measurement job not found")]:
            with self.subTest(pop):
                call = streaming(self.channel, "WatchMeasurement")(field_bytes(1, pop), timeout=10)
                with self.assertRaises(grpc.RpcError) as caught:
                    list(call)
                self.assertEqual(caught.exception.code(), code)
                self.assertEqual(caught.exception.details(), details)

    def test_stream_ending_without_items(self):
        self.assertEqual(list(streaming(self.channel, "WatchPacketMetrics")(b"", timeout=10)), [])

    def test_cancelled_watch_is_released(self):
        eventually(lambda: counters(self.channel)[1] == 0)
        call = streaming(self.channel, "WatchKvCounts")(b"", timeout=30)
        first = parse_fields(next(call)).get(1, [0])[0]
        second = parse_fields(next(call)).get(1, [0])[0]
        self.assertGreater(second, first)
        self.assertEqual(counters(self.channel)[1], 1)
        call.cancel()
        eventually(lambda: counters(self.channel)[1] == 0)


class Shutdown(unittest.TestCase):
    """Shutdown answers, then every Watch stream ends with status 0 and the server drains."""

    def test_watch_streams_end_and_the_server_drains(self):
        own = TestServer(SERVER_BINARY, churn_hz=100)
        try:
            channel = grpc.insecure_channel(own.address)
            lifetime = streaming(channel, "WatchCoreLifetime")(b"", timeout=30)
            self.assertEqual(next(lifetime), b"\x08\x01")
            counts = streaming(channel, "WatchKvCounts")(b"", timeout=30)
            next(counts)

            self.assertEqual(unary(channel, "Shutdown")(b"", timeout=10), b"")

            self.assertEqual(list(lifetime), [b""])  # alive false, then status 0
            self.assertEqual(lifetime.code(), grpc.StatusCode.OK)
            for _ in counts:
                pass
            self.assertEqual(counts.code(), grpc.StatusCode.OK)
            self.assertEqual(own.read_line(), "drained")
            channel.close()
        finally:
            own.stop()


if __name__ == "__main__":
    SERVER_BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
