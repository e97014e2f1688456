"""The memory of a started tolv-service whose issuer and API base answer every request with a
100 MB chunked body: each answer is refused at the HTTP client's 64 MiB cap, the service holds
at most one such body at a time, and gives what it held back once the refusals are over.

Usage: answer_memory_test.py <tolv-service>
TOLV_SANITIZE set: the sanitized binary's memory is not bounded, only the refusals checked.
"""

import os
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes  # noqa: E402
from service_process import ServiceTestCase, resident_kib, wait_for  # noqa: E402
from feature_flag_test import jwt  # noqa: E402

BODY_BYTES = 100 * 1000 * 1000
CAP_KIB = 64 * 1024
# What the service may hold beside the one body: libcurl's and the allocator's buffers, the
# other transfers' first mebibyte, and what a sign-in itself leaves.
MARGIN_KIB = 16 * 1000 * 1000 // 1024
# Fault net only: a healthy run refuses each body in well under a second.
WAIT = 120


class HugeAnswers:
    """Answers every request with a 100 MB chunked body while `huge` is set, then with a short
    503; counts the requests."""

    def __init__(self):
        self.lock = threading.Lock()
        self.huge = True
        self.requests = []
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length", "0") or "0")
                if length:
                    self.rfile.read(length)
                with server.lock:
                    server.requests.append((self.command, self.path))
                    huge = server.huge
                if not huge:
                    self.send_response(503)
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"%x\r\n" % 65536 + b"[" * 65536 + b"\r\n"
                try:
                    for _ in range(BODY_BYTES // 65536 + 1):
                        self.wfile.write(chunk)
                    self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    pass  # the client refused the rest
                self.close_connection = True

            do_GET = answer
            do_POST = answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop_huge(self):
        with self.lock:
            self.huge = False

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class PeakSampler:
    """The highest resident size of `pid`, read every few milliseconds."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = resident_kib(pid)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, resident_kib(self.pid))
            time.sleep(0.002)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


class AnswerMemory(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.huge = HugeAnswers()

    def tearDown(self):
        self.huge.stop()
        super().tearDown()

    def test_each_refused_answer_is_held_once_and_given_back(self):
        # An access token about to expire sends the policy refresh to the issuer first; a
        # fresh one straight to the API base (app bootstrap), beside the control-plane client.
        cases = [
            ("issuer token request", 10, 'error="clerk token response: response body larger than 64 MiB"'),
            ("API base", 3600, 'error="decode app bootstrap: response body larger than 64 MiB"'),
        ]
        bounded = not os.environ.get("TOLV_SANITIZE")
        for name, lifetime, refusal in cases:
            with self.subTest(name):
                self.huge.huge = True
                service = self.start(home=os.path.join(self.home, name.replace(" ", "-")))
                time.sleep(1)  # past the start's own allocations
                idle = resident_kib(service.pid)
                sampler = PeakSampler(service.pid)
                config = (field_bytes(1, "desktop-client") + field_bytes(2, self.huge.url + "/tenant") +
                          field_bytes(3, "app://cb") + field_bytes(4, "openid") + field_bytes(5, self.huge.url + "/"))
                token = jwt({"sub": "user-1", "exp": int(time.time()) + lifetime, "sid": "s1"})
                service.unary("InstallDesktopAuthSession", field_bytes(1, config) + field_bytes(2, token) +
                              field_bytes(4, "user-1") + field_bytes(8, "rt-1") + field_bytes(9, "install-1"))
                wait_for(lambda: refusal in service.log(), "the refusal", timeout=WAIT)
                # Every later request gets a short answer: what the refusals held goes back
                # once the bodies under way are refused too.
                self.huge.stop_huge()
                if bounded:
                    wait_for(lambda: resident_kib(service.pid) <= idle + 8 * 1024,
                             "the memory given back (idle %d KiB)" % idle, timeout=WAIT)
                peak = sampler.stop()
                if bounded:
                    self.assertLessEqual(peak - idle, CAP_KIB + MARGIN_KIB, "idle %d KiB, peak %d KiB" % (idle, peak))
                print("%s: idle %d KiB, peak %d KiB (+%d), given back to %d KiB" %
                      (name, idle, peak, peak - idle, resident_kib(service.pid)), file=sys.stderr)
                self.shut_down(service)


if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main(verbosity=2)
