"""The built tolv-service against hostile or careless local clients and the ways a
service manager stops it: stream and header limits, stalled handshakes, descriptor
exhaustion, termination signals, restarts on one port, a damaged preferences file.

Usage: hardening_test.py <tolv-service>
"""

import glob
import os
import resource
import signal
import socket
import sys
import threading
import time
import unittest

import grpc
import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import PREFIX, eventually, field_bytes, frame, parse_fields  # noqa: E402
from service_process import EXHAUSTION_ENV, ServiceTestCase, free_port, sanitizer_reports  # noqa: E402


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
REFUSED_STREAM = 7
MAX_CONCURRENT_STREAMS = 100
MAX_HEADER_LIST_SIZE = 16384
HANDSHAKE_TIMEOUT = 10


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def semaphore_path(pid):
    return "/dev/shm/sem.Local_5CTOLV.TolvServiceCore.Shutdown.%d" % pid


class RawH2:
    """HTTP/2 from raw frames: nothing stops it from breaking the limits the server
    announces."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 20
        self.settings = None
        self.heads = {}       # stream -> list of decoded header blocks
        self.data = {}        # stream -> body bytes
        self.ended = set()
        self.resets = {}      # stream -> error code
        self.goaway = None
        self.closed = False
        self._buffer = b""
        self._block = None    # (stream, bytes) of a header block awaiting CONTINUATION
        self.sock.sendall(PREFACE + SettingsFrame(0).serialize())

    def send_head(self, sid, method, headers=(), end_stream=False):
        block = self.encoder.encode(
            [(":method", "POST"), (":scheme", "http"), (":path", PREFIX + method),
             (":authority", "localhost"), ("content-type", "application/grpc"),
             ("te", "trailers")] + list(headers))
        chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        first = HeadersFrame(sid, chunks[0])
        if end_stream:
            first.flags.add("END_STREAM")
        out = []
        for i, chunk in enumerate(chunks):
            f = first if i == 0 else ContinuationFrame(sid, chunk)
            if i == len(chunks) - 1:
                f.flags.add("END_HEADERS")
            out.append(f.serialize())
        self._send(b"".join(out))

    def send_message(self, sid, message=b"", end_stream=True):
        f = DataFrame(sid, frame(message))
        if end_stream:
            f.flags.add("END_STREAM")
        self._send(f.serialize())

    def _send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            self.closed = True

    def pump(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 16)
        except socket.timeout:
            return
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        self._buffer += data
        while len(self._buffer) >= 9:
            f, length = Frame.parse_frame_header(memoryview(self._buffer[:9]))
            if len(self._buffer) < 9 + length:
                break
            f.parse_body(memoryview(self._buffer[9:9 + length]))
            self._buffer = self._buffer[9 + length:]
            self._on_frame(f)

    def _on_frame(self, f):
        if isinstance(f, SettingsFrame):
            if "ACK" not in f.flags:
                self.settings = dict(f.settings)
                self._send(SettingsFrame(0, flags=["ACK"]).serialize())
        elif isinstance(f, PingFrame) and "ACK" not in f.flags:
            self._send(PingFrame(0, f.opaque_data, flags=["ACK"]).serialize())
        elif isinstance(f, (HeadersFrame, ContinuationFrame)):
            if isinstance(f, HeadersFrame):
                self._block = (f.stream_id, bytes(f.data), "END_STREAM" in f.flags)
            else:
                sid, block, end = self._block
                self._block = (sid, block + bytes(f.data), end)
            if "END_HEADERS" in f.flags:
                sid, block, end = self._block
                self.heads.setdefault(sid, []).append(dict(self.decoder.decode(block)))
                if end:
                    self.ended.add(sid)
        elif isinstance(f, DataFrame):
            self.data[f.stream_id] = self.data.get(f.stream_id, b"") + bytes(f.data)
            if f.flow_controlled_length:
                self._send(WindowUpdateFrame(0, window_increment=f.flow_controlled_length)
                           .serialize() +
                           WindowUpdateFrame(f.stream_id,
                                             window_increment=f.flow_controlled_length)
                           .serialize())
            if "END_STREAM" in f.flags:
                self.ended.add(f.stream_id)
        elif isinstance(f, RstStreamFrame):
            self.resets[f.stream_id] = f.error_code
        elif isinstance(f, GoAwayFrame):
            self.goaway = f.error_code

    def wait(self, check, timeout=10):
        deadline = time.monotonic() + timeout
        while not check():
            if self.closed or time.monotonic() > deadline:
                raise AssertionError("condition not reached (closed=%s, goaway=%s)" %
                                     (self.closed, self.goaway))
            self.pump(0.2)

    def status(self, sid):
        """The grpc-status of a finished call (trailers, or a trailers-only head)."""
        self.wait(lambda: sid in self.ended or sid in self.resets)
        return self.heads.get(sid, [{}])[-1].get("grpc-status")

    def close(self):
        self.sock.close()


def seconds_until_closed(sock, trickle=b"", every=None, limit=30):
    """Sends `trickle` one byte every `every` seconds until the peer closes; the time
    that took, or None after `limit` seconds."""
    start = time.monotonic()
    sent = 0
    next_send = start
    while time.monotonic() - start < limit:
        now = time.monotonic()
        if every is not None and sent < len(trickle) and now >= next_send:
            try:
                sock.sendall(trickle[sent:sent + 1])
            except OSError:
                return time.monotonic() - start
            sent += 1
            next_send = now + every
        sock.settimeout(0.2)
        try:
            if sock.recv(4096) == b"":
                return time.monotonic() - start
        except socket.timeout:
            pass
        except OSError:
            return time.monotonic() - start
    return None


class Hardening(ServiceTestCase):
    @staticmethod
    def port_of(service):
        return int(service.endpoint.rsplit(":", 1)[1])

    def assert_serves(self, service):
        self.assertEqual(service.unary("GetCoreInfo")[1], [b"core"])

    # -- Bad input ---------------------------------------------------------------

    def stream_over_the_limit_is_refused(self, service):
        client = RawH2(self.port_of(service))
        try:
            client.wait(lambda: client.settings is not None)
            self.assertEqual(client.settings.get(3), MAX_CONCURRENT_STREAMS)
            self.assertEqual(client.settings.get(6), MAX_HEADER_LIST_SIZE)
            held = [1 + 2 * i for i in range(MAX_CONCURRENT_STREAMS)]
            for sid in held:
                client.send_head(sid, "GetCoreInfo")
            over = held[-1] + 2
            client.send_head(over, "GetCoreInfo")
            client.send_message(over)
            client.wait(lambda: over in client.resets)
            self.assertEqual(client.resets, {over: REFUSED_STREAM})
            self.assertIsNone(client.goaway)
            # The held calls are still served, and once one has ended a new one fits.
            client.send_message(held[0])
            self.assertEqual(client.status(held[0]), "0")
            client.send_head(over + 2, "GetCoreInfo")
            client.send_message(over + 2)
            self.assertEqual(client.status(over + 2), "0")
            self.assertIsNone(client.goaway)
        finally:
            client.close()

    def header_block_over_the_size_is_refused(self, service):
        client = RawH2(self.port_of(service))
        try:
            # The count is the names' and values' lengths plus 32 per field.
            for sid, padding, status in [(1, 20000, "431"),
                                         (3, MAX_HEADER_LIST_SIZE - 1000, "200")]:
                client.send_head(sid, "GetCoreInfo", [("x-padding", "p" * padding)])
                client.send_message(sid)
                client.wait(lambda: sid in client.ended or sid in client.resets)
                self.assertEqual(client.heads[sid][0][":status"], status, padding)
            self.assertEqual(client.heads[1], [{":status": "431"}])
            self.assertEqual(client.status(3), "0")
            client.send_head(5, "GetCoreInfo")
            client.send_message(5)
            self.assertEqual(client.status(5), "0")
            self.assertIsNone(client.goaway)
        finally:
            client.close()

    def stalled_handshake_is_closed(self, service):
        port = self.port_of(service)
        results = {}

        def run(name, trickle, every):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            try:
                if every is None:
                    sock.sendall(trickle)
                results[name] = seconds_until_closed(sock, trickle, every)
            finally:
                sock.close()

        threads = [threading.Thread(target=run, args=("half a preface", PREFACE[:10], None)),
                   threading.Thread(target=run, args=("a byte every 2 s", PREFACE, 2.0))]
        for t in threads:
            t.start()
        self.assert_serves(service)  # meanwhile others are served
        for t in threads:
            t.join()
        # Closed at the handshake's time limit, not before; how late a loaded machine closes it
        # is bounded only by the wait's own limit (30 s), which a limit that each trickled byte
        # renewed would pass (the preface takes 48 s to trickle).
        for name, seconds in results.items():
            self.assertIsNotNone(seconds, name + ": never closed")
            self.assertGreater(seconds, HANDSHAKE_TIMEOUT - 1, name)

    def descriptor_exhaustion_neither_spins_nor_stops_serving(self, _service):
        home = os.path.join(self.home, "few-descriptors")
        service = self.start(home=home, wrapper=["prlimit", "--nofile=128:128"], env_overrides=EXHAUSTION_ENV)
        port = self.port_of(service)
        idle = []
        try:
            for _ in range(200):
                idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            eventually(lambda: "accepting connections paused" in service.log(), timeout=10)
            before = cpu_seconds(service.pid)
            time.sleep(3)
            # A busy accept loop takes the whole 3 s; the paced retries and closes take well
            # under a second even in the unoptimised sanitizer build on a loaded machine.
            self.assertLess(cpu_seconds(service.pid) - before, 1.0)
        finally:
            for sock in idle:
                sock.close()
        eventually(lambda: self._serves_quietly(service), timeout=15)
        self.assertEqual(service.log().count("accepting connections paused"), 1, service.log())
        self.assertEqual(sanitizer_reports(service.err()), [])

    @staticmethod
    def _serves_quietly(service):
        try:
            return service.unary("GetCoreInfo", timeout=2)[1] == [b"core"]
        except grpc.RpcError:
            return False

    def test_bad_input(self):
        service = self.start()
        cases = [
            ("stream 101 refused while 100 are open", self.stream_over_the_limit_is_refused),
            ("header block over 16 KiB answered 431", self.header_block_over_the_size_is_refused),
            ("handshake not finished in time is closed", self.stalled_handshake_is_closed),
            ("EMFILE under a low descriptor limit",
             self.descriptor_exhaustion_neither_spins_nor_stops_serving),
        ]
        for name, case in cases:
            with self.subTest(name):
                case(service)
                self.assert_serves(service)

    # -- Done when ---------------------------------------------------------------

    def test_termination_signals_stop_core_like_the_shutdown_event(self):
        for signo in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signo.name):
                home = os.path.join(self.home, signo.name)
                path = os.path.join(home, "run", "control.sock")
                service = self.start("unix://" + path, home=home)
                eventually(lambda: "core shutdown event ready" in service.log())
                self.assertTrue(os.path.exists(semaphore_path(service.pid)))
                lifetime = service.stream("WatchCoreLifetime")
                self.assertEqual(parse_fields(next(lifetime)), {1: [1]})

                os.kill(service.pid, signo)
                self.assertEqual([parse_fields(item) for item in lifetime], [{}])  # alive false
                self.assertEqual(lifetime.code(), grpc.StatusCode.OK)
                self.assertEqual(service.wait(), 0, service.err())
                log = service.log()
                self.assertIn("WARN tolv_service::core_shutdown_signal: core shutdown event "
                              "received pid=%d signal=%s" % (service.pid, signo.name), log)
                self.assertIn("WARN tolv_service::grpc: core shutdown event stopping grpc server",
                              log)
                self.assertEqual(service.err(), "")
                self.assertFalse(os.path.exists(semaphore_path(service.pid)))
                self.assertFalse(os.path.exists(path))

    def test_restarts_on_one_port_with_an_open_stream(self):
        endpoint = "tcp://127.0.0.1:%d" % free_port()
        for round in range(5):
            with self.subTest(round=round):
                service = self.start(endpoint)  # fails when the port is not free again
                lifetime = service.stream("WatchCoreLifetime")
                self.assertEqual(parse_fields(next(lifetime)), {1: [1]})
                if round % 2 == 0:
                    self.assertEqual(service.unary("Shutdown"), {})
                else:
                    os.kill(service.pid, signal.SIGTERM)
                self.assertEqual([parse_fields(item) for item in lifetime], [{}])
                self.assertEqual(service.wait(), 0, service.log())

    def test_heads_without_end_leave_memory_small(self):
        service = self.start()
        client = RawH2(self.port_of(service))
        try:
            client.wait(lambda: client.settings is not None)
            sid = 1
            for _ in range(100):
                for _ in range(100):
                    client.send_head(sid, "GetCoreInfo")
                    sid += 2
                client.pump(0.01)
                if client.closed:
                    break
            for _ in range(20):
                client.pump(0.05)
            # A sanitizer's shadow memory and quarantine are no measure of the service's own.
            if not os.environ.get("TOLV_SANITIZE"):
                self.assertLess(resident_kib(service.pid), 64 * 1024)
        finally:
            client.close()
        self.assert_serves(service)

    def test_damaged_preferences_are_kept_aside(self):
        service = self.start()
        service.unary("SetEnabledGameModes", field_bytes(1, b"cs2_matchmaking"))
        self.assertEqual(service.unary("Shutdown"), {})
        self.assertEqual(service.wait(), 0)
        path = os.path.join(self.home, "data", "preferences.sqlite3")
        # The end of the last page, where the row lives, goes: the file still opens and
        # its table reads as empty.
        size = os.path.getsize(path) - 1024
        os.truncate(path, size)

        again = self.start()
        self.assertEqual(again.unary("GetClientPreferences"),
                         {1: [b"cs2_pendra", b"cs2_matchmaking"]})
        kept = glob.glob(path + ".unreadable-*")
        self.assertEqual(len(kept), 1, kept)
        self.assertEqual(os.path.getsize(kept[0]), size)
        # The log is written behind the service's back.
        eventually(lambda: all(line in again.log() for line in ("stored file unreadable; kept aside path=" + path,
                                                                "database check failed: ")), timeout=20)


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    # The test opens some hundreds of sockets at once.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    unittest.main(verbosity=2)
