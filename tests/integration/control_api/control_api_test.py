"""The local control API of a started tolv-service, seen from outside.

Usage: control_api_test.py <tolv-service>
"""

import base64
import ctypes
import fcntl
import json
import os
import platform
import re
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import time
import unittest

import grpc

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import PREFIX, eventually, field_bytes, field_varint, parse_fields  # noqa: E402
from local_proxy_test import free_udp_port  # noqa: E402
from measurement_test import FakeControlPlane  # noqa: E402
from service_process import ServiceTestCase, free_port, grpc_target, wait_for  # noqa: E402

# Another user of the machine; with PAST_FOLDERS it may also enter folders closed to it, so
# that only the service's own check stands between it and a Unix socket.
OTHER_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
PAST_FOLDERS = ["--inh-caps=+dac_override", "--ambient-caps=+dac_override"]
# One call; prints the status code and, when it succeeded, the answer in hex. With a third
# argument, the connection to the service leaves from that address (and from the port a
# fourth one names): gRPC cannot bind its socket, so it talks to a relay here whose
# connections leave from there.
CLIENT = r"""
import socket, sys, threading, grpc
target = sys.argv[1]
if len(sys.argv) > 3:
    host, port = target.rsplit(":", 1)
    relay = socket.create_server(("127.0.0.1", 0))
    def pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        for end in (a, b):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    def serve():
        while True:
            inner, _ = relay.accept()
            source = (sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
            outer = socket.create_connection((host.strip("[]"), int(port)), source_address=source)
            threading.Thread(target=pipe, args=(inner, outer), daemon=True).start()
            threading.Thread(target=pipe, args=(outer, inner), daemon=True).start()
    threading.Thread(target=serve, daemon=True).start()
    target = "127.0.0.1:%d" % relay.getsockname()[1]
channel = grpc.insecure_channel(target, options=[("grpc.enable_retries", 0)])
call = channel.unary_unary(sys.argv[2], request_serializer=None, response_deserializer=None)
try:
    print(0, call(b"", timeout=10).hex())
except grpc.RpcError as e:
    print(e.code().value[0], "")
"""

# Set in a run of a test inside a network namespace of its own (own_network_namespace).
OWN_NETNS = "TOLV_TEST_OWN_NETNS"
# The address that namespace's lo gets beside the loopback ones.
NETNS_ADDRESS = "198.18.0.1"


def call_as(user, endpoint, method, source=None, to=None, source_port=None):
    """(status code, answer bytes) of one call made by `user` (a command prefix), from the
    address `source` (and its port `source_port`) when given, to the address `to` instead of
    the endpoint's."""
    target = grpc_target(endpoint)
    if to is not None:
        target = "%s:%s" % (to, target.rsplit(":", 1)[1])
    leaves_from = [source] + ([str(source_port)] if source_port else []) if source else []
    done = subprocess.run(user + ["/usr/bin/python3", "-c", CLIENT, target, PREFIX + method] + leaves_from,
                          capture_output=True, text=True, timeout=60, cwd="/")
    code, _, answer = done.stdout.strip().partition(" ")
    if not code:
        raise AssertionError("client failed: " + done.stderr)
    return int(code), bytes.fromhex(answer)


def own_address():
    """An IPv4 address of this machine that is not a loopback one (its local routes name
    them), or None."""
    try:
        with open("/proc/net/fib_trie") as f:
            rows = f.read().splitlines()
    except OSError:
        return None
    address = None
    for row in rows:
        parts = row.split()
        if parts[:1] == ["|--"]:
            address = parts[1]
        elif parts[:3] == ["/32", "host", "LOCAL"] and address and not address.startswith("127."):
            return address
    return None


def add_address_on_lo(address):
    """Brings lo up and gives it `address` too (needs CAP_NET_ADMIN)."""
    siocgifflags, siocsifflags, siocsifaddr, iff_up = 0x8913, 0x8914, 0x8916, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, request))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))
        # An alias name adds the address instead of replacing 127.0.0.1.
        fcntl.ioctl(s, siocsifaddr, struct.pack("16sH2x4s16x", b"lo:1", socket.AF_INET, socket.inet_aton(address)))


def can_listen_on_ipv6():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::", 0))
        return True
    except OSError:
        return False


_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_libc.ptrace.restype = ctypes.c_long
PTRACE_SINGLESTEP, PTRACE_GETREGS, PTRACE_SETREGS, PTRACE_DETACH = 9, 12, 13, 17
PTRACE_SEIZE, PTRACE_INTERRUPT = 0x4206, 0x4207
WAIT_ANY_THREAD = 0x40000000  # __WALL
NO_SYSCALL = 2 ** 64 - 1
SYS_SIGALTSTACK = 131
SS_DISABLE = 2


class X86Registers(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in
                ("r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi orig_rax rip cs eflags rsp ss "
                 "fs_base gs_base ds es fs gs").split()]


def ptrace(request, tid, data=None):
    if _libc.ptrace(request, tid, None, data) == -1:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def ask_signal_stack(pid, tid):
    """Whether thread `tid` of `pid` has a signal stack, as sigaltstack() tells it when the
    thread itself calls it: stopped in a system call, the thread makes that call in its place
    and then goes back to the one it was in. None when it was not in a system call."""
    ptrace(PTRACE_SEIZE, tid)
    try:
        ptrace(PTRACE_INTERRUPT, tid)
        os.waitpid(tid, WAIT_ANY_THREAD)
        saved = X86Registers()
        ptrace(PTRACE_GETREGS, tid, ctypes.byref(saved))
        with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
            mem.seek(saved.rip - 2)
            if saved.orig_rax == NO_SYSCALL or mem.read(2) != b"\x0f\x05":  # syscall
                return None
            # The answer goes below the stack's red zone; no restart of the interrupted call
            # may run first.
            answer_at = saved.rsp - 512
            asked = X86Registers.from_buffer_copy(saved)
            asked.rax, asked.rdi, asked.rsi = SYS_SIGALTSTACK, 0, answer_at
            asked.rip, asked.orig_rax = saved.rip - 2, NO_SYSCALL
            ptrace(PTRACE_SETREGS, tid, ctypes.byref(asked))
            ptrace(PTRACE_SINGLESTEP, tid)
            os.waitpid(tid, WAIT_ANY_THREAD)
            ptrace(PTRACE_GETREGS, tid, ctypes.byref(asked))
            ptrace(PTRACE_SETREGS, tid, ctypes.byref(saved))
            if asked.rax != 0:
                raise AssertionError("sigaltstack failed in thread %d: %d" % (tid, asked.rax - 2 ** 64))
            mem.seek(answer_at)
            flags = struct.unpack("<8xi12x", mem.read(24))[0]
            return flags & SS_DISABLE == 0
    finally:
        ptrace(PTRACE_DETACH, tid)


def has_signal_stack(pid, tid):
    """ask_signal_stack once the thread is caught waiting in a system call, as an idle one
    soon is; None when the thread ended meanwhile."""
    deadline = time.monotonic() + 20
    while True:
        try:
            answer = ask_signal_stack(pid, tid)
        except (ProcessLookupError, ChildProcessError):
            return None
        if answer is not None:
            return answer
        if time.monotonic() > deadline:
            raise AssertionError("thread %d was never caught in a system call" % tid)
        time.sleep(0.01)


def signed_in_session():
    """An InstallDesktopAuthSession request and the access token it installs."""
    claims = base64.urlsafe_b64encode(json.dumps({"sub": "user-1", "exp": int(time.time()) + 3600}).encode())
    token = "eyJhbGciOiJSUzI1NiJ9." + claims.rstrip(b"=").decode() + ".c2lnbmF0dXJl"
    config = (field_bytes(1, "desktop-client") + field_bytes(2, "http://127.0.0.1:9/tenant") +
              field_bytes(3, "app://cb") + field_bytes(4, "openid offline_access") +
              field_bytes(5, "http://127.0.0.1:9/"))
    return (field_bytes(1, config) + field_bytes(2, token) + field_bytes(4, "user-1") + field_bytes(8, "rt-1") +
            field_bytes(9, "install-1")), token


class ControlApi(ServiceTestCase):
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
        # The runtime started at launch: preparing (6), ready (7) or intercepting (8).
        self.assertIn(first[1][0], (6, 7, 8))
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

    def test_one_run_at_a_time_and_stops_always_succeed(self):
        service = self.start()
        self.assertEqual(service.unary("Stop"), {})
        self.assertEqual(service.unary("Stop"), {})
        start = service.channel.unary_unary(PREFIX + "Start", request_serializer=None,
                                            response_deserializer=None)
        calls = [start.future(b"", timeout=10) for _ in range(2)]
        outcomes = []
        for call in calls:
            try:
                outcomes.append((grpc.StatusCode.OK, parse_fields(call.result())))
            except grpc.RpcError as refused:
                outcomes.append((refused.code(), refused.details()))
        self.assertIn((grpc.StatusCode.OK, {}), outcomes)
        self.assertIn((grpc.StatusCode.FAILED_PRECONDITION, "runtime already running"), outcomes)
        self.assertEqual(service.unary("Stop"), {})
        self.assertEqual(service.unary("Stop"), {})
        self.shut_down(service)
        self.assertNotIn("client core runtime controller is not available", service.log())

    def test_unix_socket_endpoint_is_private_to_the_user(self):
        folder = os.path.join(self.home, "run")
        path = os.path.join(folder, "control.sock")
        service = self.start("unix://" + path)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(service.unary("GetCoreInfo")[10], [("unix://" + path).encode()])
        self.shut_down(service)
        self.assertFalse(os.path.exists(path))

    def own_network_namespace(self, need="this machine has no non-loopback address, and no network namespace "
                                        "can be made to give one"):
        """Runs this test again in a network namespace of its own, where lo has an address
        that is not a loopback one (OWN_NETNS); the services and clients all run in it. Skipped,
        saying `need` and why, where no namespace can be made."""
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(need + ": " + probe.stderr.strip())
        name = self.id().split(".", 1)[1]
        done = subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__), self.binary, name],
                              env=dict(os.environ, **{OWN_NETNS: "1"}), capture_output=True, text=True, timeout=800)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_another_users_client_gets_no_answer(self):
        if os.geteuid() != 0:
            self.skipTest("running a client as another user needs root")
        # The other user's client leaves from an address of this machine that is not a
        # loopback one; its socket's owner, not its address, has it refused.
        source = own_address()
        if source is None and os.environ.get(OWN_NETNS):
            add_address_on_lo(NETNS_ADDRESS)
            source = NETNS_ADDRESS
        if source is None:
            self.own_network_namespace()
            return
        refused = "closed local API connection of another user"
        install, token = signed_in_session()
        # The socket's folder is private; the home above it must let the other user pass.
        os.chmod(self.home, 0o711)
        # With --local the endpoint may be any address; the clients call the machine's own.
        local = ["--local", "--profile-id", "1", "--local-proxy-listen", "127.0.0.1:%d" % free_udp_port(),
                 "--local-proxy-destination", "127.0.0.1:%d" % free_udp_port(), "--local-api-url",
                 "http://127.0.0.1:9", "--local-api-token", "local-token"]
        for endpoint, extra, to in (("tcp", [], None),
                                    ("unix://" + os.path.join(self.home, "run", "control.sock"), [], None),
                                    ("tcp://0.0.0.0:%d" % free_port(), local, source),
                                    ("tcp://[::]:%d" % free_port(), local, source)):
            with self.subTest(endpoint=endpoint):
                if endpoint.startswith("tcp://[::]") and not can_listen_on_ipv6():
                    self.skipTest("IPv6 is not available here")
                tcp = endpoint.startswith("tcp")
                from_source = {"source": source, "to": to} if tcp else {}
                service = self.start(None if endpoint == "tcp" else endpoint, extra_args=extra)
                service.unary("InstallDesktopAuthSession", install)
                served = call_as([], service.endpoint, "GetDesktopAuthAccessToken", **from_source)
                self.assertEqual(served[0], 0)
                self.assertEqual(parse_fields(served[1])[1], [token.encode()])

                # Closed before any answer: UNAVAILABLE, and no token.
                self.assertEqual(call_as(OTHER_USER + PAST_FOLDERS, service.endpoint, "GetDesktopAuthAccessToken",
                                         **from_source),
                                 (grpc.StatusCode.UNAVAILABLE.value[0], b""))
                if not tcp:
                    # Without the capability the folder alone keeps it out.
                    self.assertEqual(call_as(OTHER_USER, service.endpoint, "GetDesktopAuthAccessToken"),
                                     (grpc.StatusCode.UNAVAILABLE.value[0], b""))
                self.assertEqual(service.unary("GetDesktopAuthAccessToken")[1], [token.encode()])
                self.shut_down(service)
                lines = [line for line in service.log().splitlines() if refused in line]
                self.assertEqual(len(lines), 1, service.log())
                self.assertIn(" WARN tolv_service::grpc: ", lines[0])
                self.assertIn(" peer_uid=65534 ", lines[0])
                if tcp:
                    self.assertRegex(lines[0], r" peer=(\[::ffff:)?%s\]?:\d+ " % re.escape(source))

    def peer_namespace(self):
        """A network namespace of its own, joined to this one by a veth pair, until the test
        ends: (the command prefix that runs a program in it, this side's address, its address)."""
        if shutil.which("ip") is None or shutil.which("nsenter") is None:
            self.skipTest("a second network namespace needs ip and nsenter, which this machine lacks")
        holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        ours = os.readlink("/proc/self/ns/net")
        wait_for(lambda: holder.poll() is not None or os.readlink("/proc/%d/ns/net" % holder.pid) != ours,
                 "the second network namespace")
        enter = ["nsenter", "--net=/proc/%d/ns/net" % holder.pid]
        for command in (["ip", "link", "set", "lo", "up"],
                        ["ip", "link", "add", "tolv-here", "type", "veth", "peer", "name", "tolv-there",
                         "netns", str(holder.pid)],
                        ["ip", "addr", "add", "192.0.2.1/24", "dev", "tolv-here"],
                        ["ip", "link", "set", "tolv-here", "up"],
                        enter + ["ip", "link", "set", "lo", "up"],
                        enter + ["ip", "addr", "add", "192.0.2.2/24", "dev", "tolv-there"],
                        enter + ["ip", "link", "set", "tolv-there", "up"]):
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                self.skipTest("no second network namespace joined by a veth pair here: %s: %s" %
                              (" ".join(command), done.stderr.strip()))
        return enter, "192.0.2.1", "192.0.2.2"

    def test_another_machines_client_from_a_port_listened_on_here_is_served(self):
        # The other machine is a network namespace joined to one of the test's own.
        if not os.environ.get(OWN_NETNS):
            self.own_network_namespace("another machine is played by a network namespace, which cannot be made here")
            return
        elsewhere, here, there = self.peer_namespace()
        local = ["--local", "--profile-id", "1", "--local-proxy-listen", "127.0.0.1:%d" % free_udp_port(),
                 "--local-proxy-destination", "127.0.0.1:%d" % free_udp_port(), "--local-api-url",
                 "http://127.0.0.1:9", "--local-api-token", "local-token"]
        for address in ("0.0.0.0", "[::]"):
            with self.subTest(endpoint=address):
                if address == "[::]" and not can_listen_on_ipv6():
                    self.skipTest("IPv6 is not available here")
                port = free_port()
                service = self.start("tcp://%s:%d" % (address, port), extra_args=local)
                # A listener of another program on every address; each client port is used once,
                # as the one before stays taken there while its connection waits out its end.
                other = socket.create_server(("0.0.0.0", 0))
                self.addCleanup(other.close)
                # The system names the listener on the client's port, the service's own or not.
                for source_port in (port, other.getsockname()[1]):
                    code, answer = call_as(elsewhere, service.endpoint, "GetCoreInfo", source=there, to=here,
                                           source_port=source_port)
                    self.assertEqual(code, 0, "from port %d: %s" % (source_port, service.log()))
                    self.assertEqual(parse_fields(answer)[1], [b"core"])
                self.shut_down(service)
                self.assertNotIn("closed local API connection of another user", service.log())

    def test_every_thread_is_named_and_has_a_signal_stack(self):
        if platform.machine() != "x86_64":
            self.skipTest("a thread's signal stack is read here through x86-64 registers")
        # With a packet capture on, so that the packet-filter driver's callback thread runs
        # too, the configuration WebSocket on and the geolocation services reached by name:
        # the threads that look names up are among those checked.
        plane = FakeControlPlane({})
        self.addCleanup(plane.close)
        service = self.start()
        install, _ = signed_in_session()
        service.unary("InstallDesktopAuthSession", install)
        # After the desktop session, whose API address it replaces.
        service.unary("SetTolvApiSession", field_bytes(1, plane.base_url + "/") + field_bytes(3, b"token"))
        service.unary("EnableTargetProcessCapture")
        wait_for(lambda: "nf session attached" in service.log(), "the packet-filter session")

        task = "/proc/%d/task" % service.pid

        def thread_names():
            names = {}
            for tid in os.listdir(task):
                try:
                    with open(os.path.join(task, tid, "comm")) as f:
                        names[int(tid)] = f.read().strip()
                except FileNotFoundError:
                    pass
            return names

        # A thread names itself once it runs, which may come after the line of the session that
        # started it: until then it bears its starter's name. The main thread's name is the
        # process's, which process listings go by; no other thread keeps it.
        unnamed = os.path.basename(self.binary)[:15]

        def settled():
            names = thread_names()
            return ({"tolv-control", "tolv-packets", "tolv-nf-driver"} <= set(names.values()) and
                    not [tid for tid, name in names.items() if tid != service.pid and name == unnamed] and names)
        try:
            names = eventually(settled, timeout=20)
        except AssertionError:
            names = thread_names()  # the checks below name what is missing
        self.assertLessEqual({"tolv-control", "tolv-packets", "tolv-nf-driver"}, set(names.values()))
        for tid, name in sorted(names.items()):
            with self.subTest(thread=tid, name=name):
                if tid != service.pid:
                    self.assertNotEqual(name, unnamed)
                try:
                    stack = has_signal_stack(service.pid, tid)
                except PermissionError as e:
                    self.skipTest("this machine lets no process look into another's threads: %s" % e)
                self.assertIn(stack, (True, None))
        self.assertEqual(service.unary("GetCoreInfo")[1], [b"core"])
        self.shut_down(service)

    def test_route_test_says_why_no_test_runs(self):
        service = self.start()

        def answer(text):
            return bytes([0x3A, len(text)]) + text  # field 7 alone

        # The runtime starts at launch, so the first answers are the started runtime's.
        disabled = answer(b"legacy route test disabled; use typed ValveSDR resolvers")
        not_started = answer(b"runtime is not started; control plane is not connected")
        self.assertEqual(service.unary_raw("RunRouteTest"), disabled)
        self.assertEqual(service.unary("Stop"), {})
        for profile_id in (0, 255):
            with self.subTest(profile_id=profile_id):
                request = (field_bytes(1, b"not an address") + field_varint(2, 70000) +
                           field_varint(3, profile_id))
                self.assertEqual(service.unary_raw("RunRouteTest", request), not_started)
        self.assertEqual(service.unary_raw("RunRouteTest"), not_started)
        refused = [
            (field_varint(3, 256), grpc.StatusCode.INVALID_ARGUMENT, "profile_id out of range"),
            (field_varint(3, 4294967295), grpc.StatusCode.INVALID_ARGUMENT,
             "profile_id out of range"),
            (field_bytes(3, b"x"), grpc.StatusCode.INTERNAL,
             "failed to decode Protobuf message: RunRouteTestRequest.profile_id: "
             "invalid wire type: LengthDelimited (expected Varint)"),
            (field_bytes(1, b"\xff"), grpc.StatusCode.INTERNAL,
             "failed to decode Protobuf message: RunRouteTestRequest.dest_ip: "
             "invalid string value: data is not UTF-8 encoded"),
        ]
        for request, code, details in refused:
            with self.subTest(request=request):
                self.assertEqual(service.refused("RunRouteTest", request), (code, details))
        self.shut_down(service)

    def test_session_info_of_the_command_line_configuration(self):
        service = self.start(extra_args=["--client-id", "0x1122334455667788", "--profile-id", "7",
                                         "--target-exe", " cs2.exe\t"])
        expected = (field_varint(1, 0x1122334455667788) + field_varint(2, 3) + field_varint(3, 7) +
                    field_bytes(7, b"cs2.exe"))
        self.assertEqual(service.unary_raw("GetSessionInfo"), expected)
        self.shut_down(service)

    def test_history_needs_a_signed_in_user(self):
        service = self.start()
        unauthenticated = grpc.StatusCode.UNAUTHENTICATED
        self.assertEqual(service.refused("ListRecentTrafficSessions"),
                         (unauthenticated, "recent session history requires a signed-in user"))
        for expected_user in (b"", b"user-1", b" user-1 "):
            with self.subTest(expected_user=expected_user):
                self.assertEqual(
                    service.refused("GetLatestSessionOutcome", field_bytes(1, expected_user)),
                    (unauthenticated, "session outcome requires a signed-in user"))
        self.assertEqual(service.refused("GetLatestSessionOutcome", field_bytes(1, b"\xc3")),
                         (grpc.StatusCode.INTERNAL,
                          "failed to decode Protobuf message: GetLatestSessionOutcomeRequest."
                          "expected_user_id: invalid string value: data is not UTF-8 encoded"))
        self.shut_down(service)
        # The telemetry storage came up on its own in the data directory.
        path = os.path.join(self.home, "data", "analytics", "session-network.sqlite3")
        db = sqlite3.connect(path)
        self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 3)
        db.close()
        self.assertNotIn("session telemetry storage unavailable", service.log())

    def test_newer_telemetry_database_is_left_untouched(self):
        folder = os.path.join(self.home, "data", "analytics")
        os.makedirs(folder)
        path = os.path.join(folder, "session-network.sqlite3")
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE t (x)")
        db.execute("PRAGMA user_version = 4")
        db.commit()
        db.close()
        with open(path, "rb") as f:
            before = f.read()
        service = self.start()
        deadline = time.monotonic() + 20
        while "session telemetry storage unavailable" not in service.log():
            self.assertLess(time.monotonic(), deadline, service.log())
            time.sleep(0.05)
        self.assertIn("telemetry database schema 4 is newer than supported 3", service.log())
        self.assertEqual(service.refused("ListRecentTrafficSessions"),
                         (grpc.StatusCode.UNAUTHENTICATED,
                          "recent session history requires a signed-in user"))
        self.shut_down(service)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(folder)), ["session-network.sqlite3"])


    def test_damaged_telemetry_database_is_kept_aside(self):
        folder = os.path.join(self.home, "data", "analytics")
        os.makedirs(folder)
        path = os.path.join(folder, "session-network.sqlite3")
        damaged = b"not a database, whatever it was" * 512
        with open(path, "wb") as f:
            f.write(damaged)
        service = self.start()
        deadline = time.monotonic() + 20
        while "stored file unreadable; kept aside path=" + path not in service.log():
            self.assertLess(time.monotonic(), deadline, service.log())
            time.sleep(0.05)
        self.shut_down(service)
        self.assertNotIn("session telemetry storage unavailable", service.log())
        kept = [name for name in os.listdir(folder) if name.startswith("session-network.sqlite3.unreadable-")]
        self.assertEqual(len(kept), 1, os.listdir(folder))
        with open(os.path.join(folder, kept[0]), "rb") as f:
            self.assertEqual(f.read(), damaged)
        db = sqlite3.connect(path)
        self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 3)
        self.assertEqual(db.execute("PRAGMA quick_check").fetchone()[0], "ok")
        db.close()

if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main(verbosity=2)
