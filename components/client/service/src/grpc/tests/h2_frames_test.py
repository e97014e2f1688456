"""Raw HTTP/2 frames against the local control API server (python3-h2).

Usage: h2_frames_test.py <tolv_grpc_test_server>
"""

import os
import socket
import sys
import time
import unittest

import h2.settings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from grpc_test_util import (PREFIX, H2Client, TestServer, complete_messages,  # noqa: E402
                            eventually, field_bytes, field_varint, frame, parse_fields,
                            session_info, unframe)

SERVER_BINARY = None
server = None

UNKNOWN_ANSWER = [(b":status", b"200"), (b"grpc-status", b"12"),
                  (b"content-type", b"application/grpc")]


def setUpModule():
    global server
    server = TestServer(SERVER_BINARY, churn_hz=1000)


def tearDownModule():
    server.stop()


def status_of(ex):
    return ex.header("grpc-status"), ex.header("grpc-message")


class H2TestCase(unittest.TestCase):
    def setUp(self):
        self.client = H2Client(server.port)

    def tearDown(self):
        self.client.close()

    def assert_trailers_only(self, ex, code, message=None):
        self.assertTrue(ex.head_ended, "answer is not trailers-only")
        self.assertEqual(ex.data_frames, [])
        self.assertIsNone(ex.trailers)
        self.assertEqual(ex.header(":status"), "200")
        self.assertEqual(ex.header("content-type"), "application/grpc")
        self.assertEqual(status_of(ex), (str(code), message))


class TrailersOnlyAnswers(H2TestCase):
    def test_operation_status_is_percent_encoded(self):
        ex = self.client.call(PREFIX + "SetLossMitigation", frame(field_varint(2, 31)))
        self.assert_trailers_only(
            ex, 3, "loss%20mitigation%20delay%20must%20be%20between%200%20and%2030%20ms")

    def test_unimplemented_row_names_its_method(self):
        ex = self.client.call(PREFIX + "Stop", frame(b""))
        self.assert_trailers_only(ex, 12, "Stop%20is%20not%20available%20yet")

    def test_watch_refused_before_a_stream_exists(self):
        ex = self.client.call(PREFIX + "WatchMeasurement", frame(field_bytes(1, "missing")))
        self.assert_trailers_only(ex, 5, "measurement%20job%20not%20found")


class RequestFaults(H2TestCase):
    """Each fault gets its status and text; the operation is not called."""

    CASES = [
        ("empty body", "GetCoreInfo", b"", 13, "Missing%20request%20message."),
        ("end inside a prefix", "GetCoreInfo", b"\x00\x00\x00", 13,
         "Unexpected%20EOF%20decoding%20stream."),
        ("end inside a message", "WatchKvCounts", b"\x00\x00\x00\x00\x0a" + b"abc", 13,
         "Unexpected%20EOF%20decoding%20stream."),
        ("compressed flag", "GetCoreInfo", frame(b"", flag=1), 13,
         "protocol%20error:%20received%20message%20with%20compressed-flag%20but%20no%20"
         "grpc-encoding%20was%20specified"),
        ("flag 2", "GetCoreInfo", frame(b"", flag=2), 13,
         "protocol%20error:%20received%20message%20with%20invalid%20compression%20flag:%202%20"
         "(valid%20flags%20are%200%20and%201),%20while%20sending%20request"),
        ("malformed", "SetEnabledGameModes", frame(field_varint(1, 1)), 13,
         "failed%20to%20decode%20Protobuf%20message:%20SetEnabledGameModesRequest."
         "enabled_game_modes:%20invalid%20wire%20type:%20Varint%20(expected%20LengthDelimited)"),
        ("second message malformed", "SetEnabledGameModes",
         frame(field_bytes(1, "cs2_pendra")) + frame(b"\x80"), 13,
         "failed%20to%20decode%20Protobuf%20message:%20invalid%20varint"),
    ]

    def test_each_fault(self):
        before = session_info(self.client)[0]
        for what, method, body, code, message in self.CASES:
            with self.subTest(what):
                ex = self.client.call(PREFIX + method, body)
                self.assert_trailers_only(ex, code, message)
        self.assertEqual(session_info(self.client)[0], before)

    def test_declared_length_refused_before_its_bytes(self):
        before = session_info(self.client)[0]
        sid = self.client.start(PREFIX + "GetCoreInfo")
        self.client.send(sid, b"\x00\x00\x40\x00\x01")  # the stream stays open
        ex = self.client.wait(sid)
        self.assert_trailers_only(
            ex, 11, "Error,%20decoded%20message%20length%20too%20large:%20found%204194305%20"
            "bytes,%20the%20limit%20is:%204194304%20bytes")
        self.assertEqual(session_info(self.client)[0], before)

    def test_compressed_requests_refused(self):
        for value, shown in [(b"gzip", "gzip"), (b"\xff\xfe", "[255,%20254]")]:
            with self.subTest(value):
                ex = self.client.call(PREFIX + "GetCoreInfo", frame(b""),
                                      headers=[(b"grpc-encoding", value)])
                self.assert_trailers_only(
                    ex, 12, "Content%20is%20compressed%20with%20%60" + shown +
                    "%60%20which%20isn't%20supported")
                self.assertEqual(ex.header("grpc-accept-encoding"), "identity")

    def test_fault_leaves_the_connection_serving(self):
        sid = self.client.start(PREFIX + "WatchKvCounts")
        self.client.send(sid, frame(b""), end_stream=True)
        self.client.wait(sid, until=lambda ex: len(ex.data_frames) >= 1)
        self.client.call(PREFIX + "GetCoreInfo", frame(b"", flag=2))
        ex = self.client.call(PREFIX + "GetCoreInfo", frame(b""))
        self.assertEqual(status_of(ex), (None, None))
        self.assertEqual(ex.header("grpc-status", ex.trailers), "0")
        self.assertFalse(self.client.exchanges[sid].done)
        self.client.reset(sid)


class Routing(H2TestCase):
    def test_paths_that_name_no_method(self):
        for path in [PREFIX + "getCoreInfo", PREFIX + "GetCoreInfo/", PREFIX + "GetCoreInf",
                     PREFIX, PREFIX + "getCoreInfo?x=1", "/other.Service/Method", "/",
                     "/corvan.client.control.v1.ClientControl"]:
            with self.subTest(path):
                ex = self.client.call(path, frame(b""))
                self.assertTrue(ex.head_ended)
                self.assertEqual(ex.headers, UNKNOWN_ANSWER)
                self.assertEqual(ex.data_frames, [])

    def test_query_is_not_part_of_the_path(self):
        ex = self.client.call(PREFIX + "GetCoreInfo?x=1", frame(b""))
        self.assertEqual(parse_fields(unframe(ex.body)[0])[1], [b"core"])

    def test_unknown_path_answered_at_once_with_the_body_unread(self):
        sid = self.client.start("/other.Service/Method")
        self.client.send(sid, b"\x00" * 60000)  # no end: the server must not wait for it
        ex = self.client.wait(sid, until=lambda ex: ex.headers is not None)
        self.assertEqual(ex.headers, UNKNOWN_ANSWER)
        # The complete answer asks the peer to stop sending, without error.
        ex = self.client.wait(sid, until=lambda ex: ex.reset_code is not None)
        self.assertEqual(ex.reset_code, 0)
        # The dropped body gave its flow-control credit back.
        ex = self.client.call(PREFIX + "SetEnabledGameModes",
                              frame(field_bytes(1, "m" * 60000)))
        self.assertEqual(ex.header("grpc-status", ex.trailers), "0")


class CallShapes(H2TestCase):
    def test_unary_answer(self):
        ex = self.client.call(PREFIX + "GetCoreInfo", frame(b""))
        self.assertFalse(ex.head_ended)
        self.assertEqual(ex.headers, [(b":status", b"200"), (b"content-type", b"application/grpc")])
        self.assertEqual(len(unframe(ex.body)), 1)
        self.assertEqual(ex.trailers, [(b"grpc-status", b"0")])

    def test_request_trailers_replace_headers(self):
        body = frame(field_bytes(1, "x-echo"))
        sid = self.client.start(PREFIX + "GetDestinationGeo", headers=[("x-echo", "h1")])
        self.client.send(sid, body)
        self.client.end_with_trailers(sid, [("x-echo", "t1"), ("x-echo", "t2")])
        ex = self.client.wait(sid)
        location = parse_fields(parse_fields(unframe(ex.body)[0])[1][0])
        self.assertEqual(location[1], [b"t1,t2"])

        ex = self.client.call(PREFIX + "GetDestinationGeo", body, headers=[("x-echo", "h1")])
        location = parse_fields(parse_fields(unframe(ex.body)[0])[1][0])
        self.assertEqual(location[1], [b"h1"])

    def test_ready_items_travel_in_one_data_frame(self):
        sid = self.client.start(PREFIX + "WatchMeasurement")
        self.client.send(sid, frame(field_bytes(1, "fra")), end_stream=True)
        ex = self.client.wait(sid, until=lambda ex: ex.data_frames)
        self.assertEqual(ex.headers, [(b":status", b"200"), (b"content-type", b"application/grpc")])
        items = unframe(ex.data_frames[0])
        self.assertEqual([parse_fields(i)[6] for i in items], [[1], [3]])
        self.client.reset(sid)

    def test_items_then_status_in_trailers(self):
        ex = self.client.call(PREFIX + "WatchLifecycle", frame(b""))
        self.assertEqual(len(unframe(ex.body)), 2)
        self.assertEqual(ex.trailers, [(b"grpc-status", b"9"),
                                       (b"grpc-message", b"lifecycle%20stream%20failed")])

    def test_status_as_first_element_follows_the_head(self):
        ex = self.client.call(PREFIX + "WatchActiveRoute", frame(b""))
        self.assertFalse(ex.head_ended)
        self.assertEqual(ex.body, b"")
        self.assertEqual(ex.trailers, [(b"grpc-status", b"14"),
                                       (b"grpc-message", b"route%20unavailable")])

    def test_stream_that_ends_before_its_first_item(self):
        ex = self.client.call(PREFIX + "WatchPacketMetrics", frame(b""))
        self.assertFalse(ex.head_ended)
        self.assertEqual(ex.body, b"")
        self.assertEqual(ex.trailers, [(b"grpc-status", b"0")])


class Streams(H2TestCase):
    def test_reset_releases_the_stream_and_spares_the_rest(self):
        # Streams of connections that earlier tests closed are gone.
        eventually(lambda: session_info(self.client)[1] == 0)
        baseline = 0
        sid = self.client.start(PREFIX + "WatchKvCounts")
        self.client.send(sid, frame(b""), end_stream=True)
        self.client.wait(sid, until=lambda ex: ex.data_frames)
        self.assertEqual(session_info(self.client)[1], baseline + 1)
        self.client.reset(sid)
        eventually(lambda: session_info(self.client)[1] == baseline)
        ex = self.client.call(PREFIX + "GetCoreInfo", frame(b""))
        self.assertEqual(ex.header("grpc-status", ex.trailers), "0")

    def test_reset_drops_a_waiting_operation(self):
        sid = self.client.start(PREFIX + "Start")
        self.client.send(sid, frame(b""), end_stream=True)
        eventually(lambda: session_info(self.client)[3] == 1)
        self.client.reset(sid)
        eventually(lambda: session_info(self.client)[3] == 0)

    def test_closed_connection_drops_its_calls(self):
        other = H2Client(server.port)
        sid = other.start(PREFIX + "Start")
        other.send(sid, frame(b""), end_stream=True)
        eventually(lambda: session_info(self.client)[3] == 1)
        other.close()
        eventually(lambda: session_info(self.client)[3] == 0)

    def test_items_are_pulled_only_as_flow_control_allows(self):
        other = self.client
        slow = H2Client(server.port, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0},
                        auto_ack=False)
        try:
            slow.pump(0.5)  # settings exchange
            # No stream of an earlier test builds items any more.
            eventually(lambda: session_info(other)[1] == 0)
            built = session_info(other)[2]
            sid = slow.start(PREFIX + "WatchKvCounts")
            slow.send(sid, frame(b""), end_stream=True)
            ex = slow.wait(sid, until=lambda ex: ex.headers is not None)
            self.assertEqual(ex.headers, [(b":status", b"200"),
                                          (b"content-type", b"application/grpc")])
            time.sleep(0.3)  # the value changes some 300 times meanwhile
            self.assertEqual(session_info(other)[2], built, "items built with the window shut")

            # A value read now is older than anything the stream may send next.
            probe = other.start(PREFIX + "WatchKvCounts")
            other.send(probe, frame(b""), end_stream=True)
            now = parse_fields(unframe(other.wait(probe, until=lambda e: e.data_frames)
                                       .data_frames[0])[0])[1][0]
            other.reset(probe)

            slow.conn.increment_flow_control_window(4096, stream_id=sid)
            slow.conn.increment_flow_control_window(4096)
            slow.flush()
            ex = slow.wait(sid, until=lambda ex: ex.data_frames)
            first = parse_fields(unframe(ex.data_frames[0])[0])[1][0]
            self.assertGreaterEqual(first, now)
        finally:
            slow.close()

    def test_watch_streams_coalesce_while_the_window_is_shut(self):
        slow = H2Client(server.port, settings={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 32},
                        auto_ack=False)
        try:
            slow.pump(0.5)
            sid = slow.start(PREFIX + "WatchKvCounts")
            slow.send(sid, frame(b""), end_stream=True)
            ex = slow.wait(sid, until=lambda ex: len(ex.body) >= 32)
            time.sleep(0.3)  # some 300 changes while nothing can be sent
            slow.conn.acknowledge_received_data(len(ex.body), sid)
            slow.flush()
            ex = slow.wait(sid, until=lambda ex: len(ex.body) >= 64)
            values = [parse_fields(m).get(1, [0])[0] for m in complete_messages(ex.body)]
            steps = [b - a for a, b in zip(values, values[1:])]
            self.assertTrue(all(step >= 1 for step in steps), values)
            self.assertGreater(max(steps), 100, values)
        finally:
            slow.close()


class BrokenOperations(H2TestCase):
    """An operation or item stream that throws ends only its own call (reset)."""

    def test_throwing_operation_and_stream(self):
        for method in ["GetUserGeo", "WatchDiscoveredNodes"]:
            with self.subTest(method):
                ex = self.client.call(PREFIX + method, frame(b""))
                self.assertEqual(ex.reset_code, 2)  # INTERNAL_ERROR
        ex = self.client.call(PREFIX + "GetCoreInfo", frame(b""))
        self.assertEqual(ex.header("grpc-status", ex.trailers), "0")


class BrokenPeers(unittest.TestCase):
    def test_http1_peer_loses_only_its_connection(self):
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(self._read_to_close(sock), True)
        client = H2Client(server.port)
        ex = client.call(PREFIX + "GetCoreInfo", frame(b""))
        self.assertEqual(ex.header("grpc-status", ex.trailers), "0")
        client.close()

    def test_garbage_after_the_preface_ends_that_connection(self):
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x04\x09\x00\x00\x00\x00\x01"
                     + b"junk")
        self.assertEqual(self._read_to_close(sock), True)
        client = H2Client(server.port)
        ex = client.call(PREFIX + "GetCoreInfo", frame(b""))
        self.assertEqual(ex.header("grpc-status", ex.trailers), "0")
        client.close()

    @staticmethod
    def _read_to_close(sock):
        deadline = time.monotonic() + 10
        try:
            while time.monotonic() < deadline:
                if not sock.recv(65536):
                    return True
        except ConnectionResetError:
            return True
        finally:
            sock.close()
        return False


if __name__ == "__main__":
    SERVER_BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
