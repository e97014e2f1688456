"""One run of the built tolv-service in core mode, as the integration tests start it."""

import fcntl
import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import grpc

from grpc_test_util import PREFIX, parse_fields

# Fault net only: the sanitized service starts in a second or two, on loaded cores in tens.
START_TIMEOUT = 60


# Ports handed out by this process, each locked until it ends: a test running beside it in
# another process skips them, even while the service it was handed to has not bound it yet.
_held_ports = []


# The match-platform bridge's own port, which every service started takes after it is handed
# the ports the test chose.
BRIDGE_PORT = 28341


def free_port():
    """A free port below the range the kernel hands to new connections: a port from that range
    can be taken by any test's connection before the service binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    locks = os.path.join(tempfile.gettempdir(), "tolv-test-ports-%d" % os.getuid())
    os.makedirs(locks, mode=0o700, exist_ok=True)
    for port in random.sample([p for p in range(max(1024, low - 8192), low) if p != BRIDGE_PORT], 64):
        lock = os.open(os.path.join(locks, str(port)), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(lock)
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                os.close(lock)
                continue
        _held_ports.append(lock)
        return port
    raise AssertionError("no free port below %d" % low)


def proc_net_rows(*tables):
    """The split rows of /proc/net tables ("tcp", "udp6", ...) below their headings; a table
    this system lacks gives none."""
    for table in tables:
        try:
            with open("/proc/net/" + table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            yield row.split()


def json_answer(handler, status, body):
    """Writes `body` as a JSON answer from an http.server request handler."""
    data = json.dumps(body).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def wait_for(condition, what, timeout=20):
    """Polls `condition` until it holds; fails naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


def resident_kib(pid):
    """The resident memory of process `pid` in KiB."""
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def grpc_target(endpoint):
    if endpoint.startswith("unix://"):
        return "unix:" + endpoint[len("unix://"):]
    return endpoint.replace("tcp://", "")


class Service:
    """The service with its own data and log folders under `home`; `wrapper` is put before
    the binary (for example prlimit); `env_overrides` replace variables of its environment,
    the folders' too."""

    def __init__(self, binary, home, endpoint, wrapper=(), wait_ready=True, extra_args=(), env_overrides=None):
        self.home = home
        self.endpoint = endpoint
        os.makedirs(os.path.join(home, "data"), exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("CORVAN_SERVICE_DATA_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "VITE_PRODUCT_BRAND")}
        env["CORVAN_SERVICE_DATA_DIR"] = os.path.join(home, "data")
        env["XDG_DATA_HOME"] = home
        # The credential store's folder: never the user's own.
        env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
        env["NO_COLOR"] = "1"
        env.update(env_overrides or {})
        self.stderr = open(os.path.join(home, "stderr"), "ab")
        self.proc = subprocess.Popen(
            list(wrapper) + [binary, "core", "--control-endpoint", endpoint,
                             "--log-dir", os.path.join(home, "logs")] + list(extra_args),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.stderr, env=env)
        self.channel = grpc.insecure_channel(grpc_target(endpoint),
                                             options=[("grpc.enable_retries", 0)])
        if wait_ready:
            self.wait_ready()

    @property
    def pid(self):
        return self.proc.pid

    def wait_ready(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        ready = grpc.channel_ready_future(self.channel)
        while True:
            try:
                ready.result(timeout=0.2)
                return
            except grpc.FutureTimeoutError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                ready.cancel()
                self.kill()
                raise AssertionError("service did not start listening (status %r): %s%s" %
                                     (self.proc.returncode, self.log(), self.err()))

    def unary_raw(self, method, request=b"", timeout=10):
        call = self.channel.unary_unary(PREFIX + method, request_serializer=None,
                                        response_deserializer=None)
        return call(request, timeout=timeout)

    def unary(self, method, request=b"", timeout=10):
        return parse_fields(self.unary_raw(method, request, timeout))

    def refused(self, method, request=b""):
        """The status code and text of a call that must fail."""
        try:
            self.unary_raw(method, request)
        except grpc.RpcError as e:
            return e.code(), e.details()
        raise AssertionError(method + " answered OK")

    def stream(self, method, request=b"", timeout=30):
        call = self.channel.unary_stream(PREFIX + method, request_serializer=None,
                                         response_deserializer=None)
        return call(request, timeout=timeout)

    def log(self):
        try:
            with open(os.path.join(self.home, "logs", "tolv-service.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def err(self):
        with open(os.path.join(self.home, "stderr"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.channel.close()
            self.stderr.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


# Out of descriptors, UBSan's check of a virtual call cannot open the pipe it probes memory
# with, and reports each call whose type it has not cached as "invalid vptr". A test that
# exhausts the service's descriptors starts it with EXHAUSTION_ENV, which lets reports
# pass, and then checks that no other report came.
EXHAUSTION_ENV = {"UBSAN_OPTIONS": "halt_on_error=0:print_stacktrace=1"} if os.environ.get("TOLV_SANITIZE") else {}


def sanitizer_reports(stderr):
    """The UBSan reports in `stderr`, leaving out those of the descriptor exhaustion."""
    reports = []
    lines = stderr.splitlines()
    for i, line in enumerate(lines):
        if "runtime error:" not in line:
            continue
        after = lines[i + 1:i + 2]
        if any("object has invalid vptr" in a for a in after):
            continue
        reports.append("\n".join([line] + after))
    return reports


class ServiceTestCase(unittest.TestCase):
    """Each test gets its own home folder; the services it starts are killed and the
    folder removed after it. `binary` is set by the script from its command line."""

    binary = None

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tolv-%s-" % type(self).__name__.lower())
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.kill()
        shutil.rmtree(self.home, ignore_errors=True)

    def use_environment(self, values):
        """Sets `values` in this process's environment (which the services it starts inherit)
        until the test ends."""
        saved = {name: os.environ.get(name) for name in values}

        def restore():
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        self.addCleanup(restore)
        os.environ.update(values)

    def shut_down(self, service):
        """Asks the service to stop and checks it ended cleanly."""
        self.assertEqual(service.unary("Shutdown"), {})
        self.assertEqual(service.wait(), 0, service.log() + service.err())

    def start(self, endpoint=None, home=None, wrapper=(), extra_args=(), env_overrides=None):
        service = Service(self.binary, home or self.home,
                          endpoint or "tcp://127.0.0.1:%d" % free_port(), wrapper=wrapper,
                          extra_args=extra_args, env_overrides=env_overrides)
        self.services.append(service)
        return service
