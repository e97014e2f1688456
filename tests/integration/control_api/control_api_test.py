"""The local control API of a started tolv-service, seen from outside.

Usage: control_api_test.py <tolv-service>
"""

import os
import sqlite3
import sys
import unittest

import grpc

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, field_varint, parse_fields  # noqa: E402
from service_process import ServiceTestCase  # noqa: E402


class ControlApi(ServiceTestCase):
    def shut_down(self, service):
        self.assertEqual(service.unary("Shutdown"), {})
        self.assertEqual(service.wait(), 0, service.log())

    def test_core_info_names_this_process(self):
        service = self.start()
        info = service.unary("GetCoreInfo")
        self.assertEqual(info[1], [b"core"])
        self.assertEqual(info[2], [service.proc.pid])
        self.assertEqual(info[3], [b"0.1.0"])
        self.assertEqual(info[10], [service.endpoint.encode()])
        self.assertTrue(info[8][0] > 0)
        self.shut_down(service)

    def test_lifecycle_stream_answers_at_once(self):
        service = self.start()
        items = service.stream("WatchLifecycle")
        first = parse_fields(next(items))
        self.assertEqual(first[1], [2])  # configured
        self.assertEqual(len(first[10][0]), 36)  # launch id
        items.cancel()
        self.shut_down(service)

    def test_shutdown_ends_lifetime_stream_and_process(self):
        service = self.start()
        lifetime = service.stream("WatchCoreLifetime")
        self.assertEqual(parse_fields(next(lifetime)), {1: [1]})
        self.assertEqual(service.unary("Shutdown"), {})
        self.assertEqual(parse_fields(next(lifetime)), {})  # alive false
        with self.assertRaises(StopIteration):
            next(lifetime)
        self.assertEqual(lifetime.code(), grpc.StatusCode.OK)
        self.assertEqual(service.wait(), 0, service.log())
        self.assertIn("core shutdown requested", service.log())

    def test_enabled_game_modes_survive_a_restart(self):
        service = self.start()
        reply = service.unary("SetEnabledGameModes", field_bytes(1, b"cs2_matchmaking"))
        self.assertEqual(reply, {1: [b"cs2_matchmaking"]})
        with self.assertRaises(grpc.RpcError) as refused:
            service.unary("SetEnabledGameModes", field_bytes(1, b"dota2"))
        self.assertEqual(refused.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
        self.assertEqual(refused.exception.details(), "unsupported game mode")
        self.shut_down(service)

        db = sqlite3.connect(os.path.join(self.home, "data", "preferences.sqlite3"))
        self.assertEqual(db.execute("SELECT count(*) FROM client_preferences").fetchone()[0], 1)
        db.close()

        again = self.start()
        self.assertEqual(again.unary("GetClientPreferences"), {1: [b"cs2_matchmaking"]})
        self.shut_down(again)

    def test_settings_refuse_out_of_range_values(self):
        service = self.start()
        cases = [
            ("SetForwardJitterBuffer", field_varint(2, 51),
             "forward jitter buffer delay must be between 0 and 50 ms"),
            ("SetLossMitigation", field_varint(2, 31),
             "loss mitigation delay must be between 0 and 30 ms"),
            ("SetForwardingSelectionMode", field_varint(1, 7),
             "forwarding selection mode must be automatic or overlay_preferred"),
            ("SetTolvApiSession", field_bytes(1, b"ftp://example.com") + field_bytes(3, b"t"),
             "base_url must use http or https"),
            ("SetTolvApiSession", field_bytes(1, b"abc") + field_bytes(3, b"t"),
             'relative URL without a base: "abc"'),
        ]
        for method, request, details in cases:
            with self.subTest(method=method):
                with self.assertRaises(grpc.RpcError) as refused:
                    service.unary(method, request)
                self.assertEqual(refused.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
                self.assertEqual(refused.exception.details(), details)
        self.shut_down(service)

    def test_api_session_token_never_reaches_the_log(self):
        service = self.start()
        secret = b"tok-4b1d-never-logged"
        service.unary("SetTolvApiSession", field_bytes(1, b"https://api.example.com/") +
                      field_bytes(3, secret))
        self.shut_down(service)
        self.assertIn("tolv api session updated", service.log())
        self.assertNotIn(secret.decode(), service.log())

    def test_unix_socket_endpoint_is_private_to_the_user(self):
        folder = os.path.join(self.home, "run")
        path = os.path.join(folder, "control.sock")
        service = self.start("unix://" + path)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(service.unary("GetCoreInfo")[10], [("unix://" + path).encode()])
        self.shut_down(service)
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main(verbosity=2)
