"""Helpers of the local control API interoperability tests.

The server under test is tolv_grpc_test_server (the router over the HTTP/2 facility with
a fake service); each test module starts its own on a loopback port chosen by the OS.
Messages are built and read by hand: no generated Python code.
"""

import socket
import subprocess
import time

import h2.config
import h2.connection
import h2.events

PREFIX = "/corvan.client.control.v1.ClientControl/"


class TestServer:
    """Runs the test server; stops it when its standard input closes."""

    def __init__(self, binary, churn_hz=0):
        args = [binary]
        if churn_hz:
            args += ["--churn-hz", str(churn_hz)]
        self.proc = subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.proc.kill()
            raise RuntimeError("test server did not start: %r" % line)
        self.port = int(line[1])
        self.address = "127.0.0.1:%d" % self.port

    def read_line(self):
        return self.proc.stdout.readline().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode


# ---------------------------------------------------------------------------
# Protobuf by hand

def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_varint(number, v):
    return varint(number << 3) + varint(v)


def field_bytes(number, data):
    if isinstance(data, str):
        data = data.encode()
    return varint((number << 3) | 2) + varint(len(data)) + data


def parse_fields(data):
    """Field number -> list of values (int for varints, bytes otherwise)."""
    fields = {}
    i = 0
    while i < len(data):
        key, i = _read_varint(data, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _read_varint(data, i)
        elif wire == 2:
            n, i = _read_varint(data, i)
            value, i = data[i:i + n], i + n
        elif wire == 1:
            value, i = data[i:i + 8], i + 8
        elif wire == 5:
            value, i = data[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % wire)
        fields.setdefault(number, []).append(value)
    return fields


def _read_varint(data, i):
    v = 0
    shift = 0
    while True:
        b = data[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i


def frame(payload, flag=0):
    return bytes([flag]) + len(payload).to_bytes(4, "big") + payload


def complete_messages(body):
    """The whole messages at the start of a body that may end inside one."""
    out = []
    i = 0
    while i + 5 <= len(body):
        n = int.from_bytes(body[i + 1:i + 5], "big")
        if i + 5 + n > len(body):
            break
        out.append(body[i + 5:i + 5 + n])
        i += 5 + n
    return out


def unframe(body):
    """The messages of a body of length-prefixed messages."""
    out = []
    i = 0
    while i < len(body):
        assert body[i] == 0, "compressed flag in an answer"
        n = int.from_bytes(body[i + 1:i + 5], "big")
        out.append(body[i + 5:i + 5 + n])
        i += 5 + n
    assert i == len(body), "answer ends inside a message"
    return out


# ---------------------------------------------------------------------------
# A raw HTTP/2 client

class Exchange:
    def __init__(self):
        self.headers = None           # response head, as (bytes, bytes) pairs
        self.head_ended = False       # the head carried END_STREAM (trailers-only)
        self.data_frames = []         # payload of each DATA frame
        self.trailers = None
        self.ended = False
        self.reset_code = None

    @property
    def body(self):
        return b"".join(self.data_frames)

    def header(self, name, source=None):
        for n, v in (source if source is not None else self.headers) or []:
            if n == name.encode():
                return v.decode("latin-1")
        return None

    @property
    def done(self):
        return self.ended or self.reset_code is not None


class H2Client:
    """HTTP/2 with prior knowledge over one TCP connection."""

    def __init__(self, port, settings=None, auto_ack=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        config = h2.config.H2Configuration(
            client_side=True, header_encoding=None, validate_outbound_headers=False,
            normalize_outbound_headers=False, validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        if settings:
            self.conn.update_settings(settings)
        self.auto_ack = auto_ack
        self.exchanges = {}
        self.terminated = None
        self.closed = False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def start(self, path, headers=(), end_stream=False):
        sid = self.conn.get_next_available_stream_id()
        head = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path.encode("latin-1")),
                (b":authority", b"localhost"), (b"content-type", b"application/grpc"),
                (b"te", b"trailers")]
        head += [(n.encode() if isinstance(n, str) else n, v.encode() if isinstance(v, str) else v)
                 for n, v in headers]
        self.conn.send_headers(sid, head, end_stream=end_stream)
        self.exchanges[sid] = Exchange()
        self.flush()
        return sid

    def send(self, sid, data, end_stream=False):
        size = self.conn.max_outbound_frame_size
        chunks = [data[i:i + size] for i in range(0, len(data), size)] or [b""]
        for i, chunk in enumerate(chunks):
            self.conn.send_data(sid, chunk, end_stream=end_stream and i == len(chunks) - 1)
        self.flush()

    def end_with_trailers(self, sid, trailers):
        self.conn.send_headers(sid, [(n.encode(), v.encode()) for n, v in trailers],
                               end_stream=True)
        self.flush()

    def call(self, path, body, headers=(), timeout=10):
        sid = self.start(path, headers)
        self.send(sid, body, end_stream=True)
        return self.wait(sid, timeout)

    def reset(self, sid, code=8):
        self.conn.reset_stream(sid, error_code=code)
        self.flush()

    def pump(self, timeout):
        """Reads what arrives within `timeout` seconds (one read at most)."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not data:
            self.closed = True
            return False
        for event in self.conn.receive_data(data):
            self._on_event(event)
        self.flush()
        return True

    def wait(self, sid, timeout=10, until=None):
        until = until or (lambda ex: ex.done)
        deadline = time.monotonic() + timeout
        ex = self.exchanges[sid]
        while not until(ex):
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                raise AssertionError("no answer on stream %d in time" % sid)
            self.pump(min(left, 0.5))
        return ex

    def _on_event(self, event):
        if isinstance(event, h2.events.ConnectionTerminated):
            self.terminated = event
            return
        sid = getattr(event, "stream_id", None)
        ex = self.exchanges.get(sid)
        if ex is None:
            return
        if isinstance(event, h2.events.ResponseReceived):
            ex.headers = event.headers
            ex.head_ended = event.stream_ended is not None
        elif isinstance(event, h2.events.DataReceived):
            ex.data_frames.append(event.data)
            if self.auto_ack and event.flow_controlled_length:
                self.conn.acknowledge_received_data(event.flow_controlled_length, sid)
        elif isinstance(event, h2.events.TrailersReceived):
            ex.trailers = event.headers
        elif isinstance(event, h2.events.StreamEnded):
            ex.ended = True
        elif isinstance(event, h2.events.StreamReset):
            ex.reset_code = event.error_code

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def session_info(client):
    """(operations called, live Watch streams, items built, operations waiting in Start)
    of the fake service."""
    ex = client.call(PREFIX + "GetSessionInfo", frame(b""))
    messages = unframe(ex.body)
    fields = parse_fields(messages[0]) if messages else {}
    return (fields.get(1, [0])[0], fields.get(3, [0])[0], fields.get(8, [0])[0],
            fields.get(2, [0])[0])


def eventually(check, timeout=10.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached in time")
        time.sleep(interval)
