"""The remote feature flags of a started tolv-service: the GrowthBook features endpoint is
played by a fake on 127.0.0.1, the desktop user is signed in through the local API, and
the cache files and the flag's log lines are read from outside.

Usage: feature_flag_test.py <tolv-service>
"""

import base64
import hashlib
import json
import os
import signal
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
import grpc  # noqa: E402
from grpc_test_util import PREFIX, field_bytes  # noqa: E402
from service_process import ServiceTestCase, grpc_target, json_answer, wait_for as wait_until  # noqa: E402

# Fault net only: a healthy run takes a fraction of it (the sanitized build decodes a large payload
# for tens of seconds on a loaded machine).
WAIT = 60
KEY_PATH = "/api/features/sdk-test"
PAYLOAD = {"features": {"cs2-gns-wire-stats": {"defaultValue": False,
                                               "rules": [{"condition": {"id": "user-1", "deployment_env": "dev"},
                                                          "force": True}]},
                        "packet-buffering": {"defaultValue": 1}},
           "savedGroups": {}}


def diamond(levels):
    """"cs2-gns-wire-stats" names d0 twice among its parent conditions, every dK names d(K+1)
    twice: 2^levels paths for an evaluator that does not remember a prerequisite's value."""
    def feature(parent):
        condition = {"id": parent, "condition": {"value": True}}
        return {"defaultValue": False, "rules": [{"parentConditions": [condition, condition], "force": True}]}
    features = {"cs2-gns-wire-stats": feature("d0"), "d%d" % levels: {"defaultValue": True}}
    for k in range(levels):
        features["d%d" % k] = feature("d%d" % (k + 1))
    return {"features": features}


def ordinary_pattern(i, n):
    """One of `n` distinct ordinary patterns of 20 to 300 bytes in five shapes; only the last
    matches an id "user-<digits>", none "tolv-service"."""
    index = "%03d" % (i % 1000)
    length = 20 + 280 * i // (n - 1) if n > 1 else 20
    if i == n - 1:
        head, tail = "^(?:user|acct-%s-" % index, ")-[0-9]+$"
    else:
        head, tail = [("^acct-%s-" % index, "$"),
                      ("^(?:team|org|unit)-%s-[a-z0-9]{4,12}-" % index, r"@(?:mail|corp)\.example\.(?:com|net)$"),
                      (r"^[A-Z]{2}-%s-\d{3,6}(?:-[a-f0-9]{8})?-" % index, ""),
                      ("(?i)^guest-%s-" % index, "[_.-][a-z]+$"),
                      (r"^svc\.%s\." % index, r"\.(?:eu|us|ap)-[a-z]+-[0-9]$")][i % 5]
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    padding = ""
    while len(head) + len(padding) + len(tail) < length:
        padding += alphabet[len(padding) % len(alphabet)]
    return head + padding + tail


def gate_chain(last_condition):
    """Five gates that open only through one another (gate-0 needs gate-1 ... gate-4), the
    last on `last_condition`."""
    features = {}
    for g in range(5):
        if g < 4:
            rule = {"parentConditions": [{"id": "gate-%d" % (g + 1),
                                          "condition": {"value": {"$in": ["open", "ajar"]}}}],
                    "force": "open"}
        else:
            rule = {"condition": last_condition, "force": "open"}
        features["gate-%d" % g] = {"defaultValue": "closed", "rules": [rule]}
    return features


def ordinary_patterns(patterns=50, rules=100):
    """"cs2-gns-wire-stats" with `rules` rules, each under a parent condition on one of five
    gates that open only through one another, each matching one of `patterns` ordinary
    patterns (against "app" in the first half, "id" in the second): only the last rule
    matches, so the flag is on after every pattern was read."""
    features = gate_chain({"app": "tolv-service"})
    features["cs2-gns-wire-stats"] = {"defaultValue": False, "rules": [
        {"parentConditions": [{"id": "gate-%d" % (r % 5), "condition": {"value": "open"}}],
         "condition": {"app" if r < rules // 2 else "id": {"$regex": ordinary_pattern(r % patterns, patterns)}},
         "force": True}
        for r in range(rules)]}
    return {"features": features}


FILLER = ["-", "(?:alpha|beta)", "[a-z]{2,4}", r"\d{2,3}", "_", "(?:eu|us|ap)", "[0-9a-f]{8}", r"\.",
          "(?:prod|dev|test)", "[A-Z]{2}", "build", "[_.-]", "(?:x86|arm64)", "v[0-9]+", "(?:stable|canary)",
          r"\w{3,8}", "/", "[0-9]{4}", "(?:win|mac|linux)", "-rc[0-9]?", "[a-z]+", "(?:one|two)", "="]
FOLDED = "(?i:Region)"


def realistic_patterns(n=65, folded=83):
    """`n` distinct patterns of 8 to 293 bytes built of ordinary pieces, `folded` "(?i:Region)"
    groups among them (more in the longer ones); only the last matches an id "user-<digits>",
    none "tolv-service"."""
    lengths = [8 + 290 * i // (n - 1) for i in range(n - 1)]
    total = sum(lengths)
    out, cumulative = [], 0
    for i, length in enumerate(lengths):
        before = (folded - 1) * cumulative // total
        cumulative += length
        groups = (folded - 1) * cumulative // total - before
        head = "^r%02d" % i
        room = length - len(head) - 1 - len(FOLDED) * groups
        pieces, k = [], i * 7
        while len(FILLER[k % len(FILLER)]) <= room:
            pieces.append(FILLER[k % len(FILLER)])
            room -= len(pieces[-1])
            k += 1
        pieces.append("x" * room)
        for g in range(groups):
            pieces.insert((g + 1) * len(pieces) // (groups + 1) + g, FOLDED)
        out.append(head + "".join(pieces) + "$")
    out.append(r"^(?:user|(?i:Region)-[a-z]{2,4})-\d+$")
    return out


def realistic(ids=170):
    """A payload as a server sends one (24.5 KB): seven features, "cs2-gns-wire-stats" with a
    rule per realistic pattern under a chain of five parent flags, against "app" or the id, and
    "$in" and "$inGroup" rules among them. Only the last rule matches: the flag is on after
    every pattern was read."""
    features = gate_chain({"app": "tolv-service", "deployment_env": {"$in": ["dev", "prod"]}})
    rules = []
    for r, pattern in enumerate(realistic_patterns()):
        if r % 8 == 7:
            rules.append({"condition": {"id": {"$in": ["staff-%d" % (r * 100 + k) for k in range(12)]}}, "force": True})
        if r % 16 == 3:
            rules.append({"condition": {"id": {"$inGroup": "beta-%d" % (r % 2)}}, "force": True})
        rules.append({"parentConditions": [{"id": "gate-%d" % (r % 5), "condition": {"value": "open"}}],
                      "condition": {"app" if r % 2 else "id": {"$regex": pattern}}, "force": True})
    features["cs2-gns-wire-stats"] = {"defaultValue": False, "rules": rules}
    features["packet-buffering"] = {"defaultValue": True, "rules": [
        {"parentConditions": [{"id": "gate-0", "condition": {"value": "closed"}}], "force": False},
        {"condition": {"id": {"$inGroup": "beta-1"}}, "force": False}]}
    return {"features": features,
            "savedGroups": {"beta-%d" % g: ["tester-%d" % (g * 1000 + k) for k in range(ids)] for g in range(2)}}


def long_version(parts=100_000, rules=300):
    """A prerequisite "p" whose value is a version of `parts` parts, read by `rules` rules of
    "cs2-gns-wire-stats" as {"$vlt": 0} (none holds), then a rule that is on for everyone:
    every evaluation reads all of them (224 KB)."""
    condition = {"id": "p", "condition": {"value": {"$vlt": 0}}}
    return {"features": {"p": {"defaultValue": ".".join(["1"] * parts)},
                         "cs2-gns-wire-stats": {"defaultValue": False, "rules": [
                             {"parentConditions": [condition], "force": True} for _ in range(rules)] + [
                             {"force": True}]}}}


def zeros(n):
    """"cs2-gns-wire-stats" whose default is `n` zeros: a value about as large as the room its
    tree leaves; on for "user-2" alone, so that its evaluation for another user shows in the log
    as the flag going off."""
    return {"features": {"cs2-gns-wire-stats": {"defaultValue": [0] * n,
                                                "rules": [{"condition": {"id": "user-2"}, "force": True}]}}}


def over_budget():
    """A prerequisite's 3,000 values searched for 3,000 others: past the step budget."""
    wanted = {"$all": list(range(2999, -1, -1))}
    return {"features": {"p": {"defaultValue": list(range(3000))},
                         "packet-buffering": {"defaultValue": True},
                         "cs2-gns-wire-stats": {"rules": [{"parentConditions": [
                             {"id": "p", "condition": {"value": wanted}}], "force": True}]}}}


class FakeGrowthBook:
    def __init__(self):
        self.lock = threading.Lock()
        self.paths = []
        # When each answer's last byte was written (wall clock).
        self.sent = []
        self.body = json.dumps(PAYLOAD).encode()
        self.status = 200
        # Cleared: answers wait until it is set again.
        self.go = threading.Event()
        self.go.set()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with server.lock:
                    server.paths.append(self.path)
                    status, body = server.status, server.body
                server.go.wait(WAIT)
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                with server.lock:
                    server.sent.append(time.time())

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d%s" % (self.server.server_address[1], KEY_PATH)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def requests(self):
        with self.lock:
            return list(self.paths)

    def serve(self, payload, status=200):
        with self.lock:
            self.body = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
            self.status = status

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def jwt(claims):
    payload = base64.urlsafe_b64encode(json.dumps(claims).encode()).rstrip(b"=").decode()
    return "eyJhbGciOiJSUzI1NiJ9." + payload + ".c2lnbmF0dXJl"


def wait_for(condition, what):
    wait_until(condition, what, WAIT)


def sign_in(service, user="user-1"):
    now = int(time.time())
    install = (field_bytes(1, field_bytes(1, "desktop-client") + field_bytes(2, "http://127.0.0.1:9/tenant") +
                           field_bytes(3, "app://cb") + field_bytes(4, "openid") +
                           field_bytes(5, "http://127.0.0.1:9/")) +
               field_bytes(2, jwt({"sub": user, "exp": now + 3600})) + field_bytes(4, user) +
               field_bytes(8, "rt-1"))
    service.unary("InstallDesktopAuthSession", install)


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


class FeatureFlags(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.growthbook = FakeGrowthBook()
        os.environ["CORVAN_GROWTHBOOK_FEATURES_URL"] = " " + self.growthbook.url + "\n"
        os.environ["CORVAN_GROWTHBOOK_ENV"] = "dev"

    def tearDown(self):
        del os.environ["CORVAN_GROWTHBOOK_FEATURES_URL"]
        del os.environ["CORVAN_GROWTHBOOK_ENV"]
        self.growthbook.stop()
        super().tearDown()

    def test_fetch_cache_and_flag_for_the_signed_in_user(self):
        service = self.start()
        wait_for(lambda: len(self.growthbook.requests()) == 1, "the start-up fetch")
        self.assertEqual(self.growthbook.requests(), [KEY_PATH])

        folder = os.path.join(self.home, "TOLV", "growthbook-service",
                              hashlib.sha256((self.growthbook.url + "\ndev").encode()).hexdigest())
        payload_file = os.path.join(folder, "payload.json")
        wait_for(lambda: os.path.exists(payload_file), "payload.json")
        with open(payload_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), json.dumps(PAYLOAD, sort_keys=True, separators=(",", ":")))
        with open(os.path.join(folder, "attempt"), encoding="utf-8") as f:
            attempt = f.read()
        self.assertTrue(attempt.isdigit(), attempt)
        self.assertLess(abs(int(attempt) - time.time() * 1000), 600_000)
        self.assertEqual(sorted(os.listdir(folder)), ["attempt", "payload.json"])

        sign_in(service)
        wait_for(lambda: "gns wire stats feature changed" in service.log(), "the flag's log line")
        self.shut_down(service)
        lines = [line for line in service.log().splitlines() if "gns wire stats feature changed" in line]
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertIn("INFO tolv_service::gns_feature_flag: gns wire stats feature changed "
                          "feature=cs2-gns-wire-stats", line)
        self.assertIn("enabled=true", lines[0])
        self.assertIn("enabled=false", lines[1])
        self.assertNotIn("optional feature", service.log())

    def cache_folder(self, home=None):
        return os.path.join(home or self.home, "TOLV", "growthbook-service",
                            hashlib.sha256((self.growthbook.url + "\ndev").encode()).hexdigest())

    def test_folders_in_the_place_of_cache_files_are_kept_aside(self):
        folder = self.cache_folder()
        os.makedirs(os.path.join(folder, "payload.json", "restored"))
        os.makedirs(os.path.join(folder, "attempt.tmp"))
        os.chmod(folder, 0o755)
        service = self.start()
        payload_file = os.path.join(folder, "payload.json")
        wait_for(lambda: os.path.isfile(payload_file), "payload.json written")
        with open(payload_file, encoding="utf-8") as f:
            self.assertEqual(f.read(), json.dumps(PAYLOAD, sort_keys=True, separators=(",", ":")))
        sign_in(service)
        wait_for(lambda: "enabled=true" in service.log(), "the flag on")
        self.shut_down(service)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        names = sorted(os.listdir(folder))
        self.assertEqual(len(names), 4, names)
        self.assertEqual([names[0], names[2]], ["attempt", "payload.json"], names)
        self.assertTrue(names[1].startswith("attempt.tmp.unreadable-"), names)
        self.assertTrue(names[3].startswith("payload.json.unreadable-"), names)
        self.assertTrue(os.path.isdir(os.path.join(folder, names[3], "restored")))
        self.assertNotIn("feature cache persistence unavailable", service.log())

    def test_prerequisite_diamond_evaluates_at_once_and_stops_on_request(self):
        self.growthbook.serve(diamond(40))
        service = self.start()
        wait_for(lambda: os.path.exists(os.path.join(self.cache_folder(), "payload.json")), "the cached diamond")
        sign_in(service)
        wait_for(lambda: "enabled=true" in service.log(), "the flag on")
        self.shut_down(service)
        # Again from the cache alone (the last fetch is recent), stopped by SIGTERM.
        self.growthbook.serve(b"", status=503)
        service = self.start()
        sign_in(service)
        wait_for(lambda: "enabled=true" in service.log(), "the flag on from the cache")
        os.kill(service.pid, signal.SIGTERM)
        self.assertEqual(service.wait(), 0, service.log() + service.err())
        self.assertNotIn("over budget", service.log())

    def test_rules_over_the_step_budget_are_off_and_not_cached(self):
        self.growthbook.serve(over_budget())
        service = self.start()
        sign_in(service)
        wait_for(lambda: "feature evaluation over budget" in service.log(), "the WARN")
        payload = os.path.join(self.cache_folder(), "payload.json")
        wait_for(lambda: not os.path.exists(payload), "the cached payload dropped")
        # Evaluated again on every sign-in: no further WARN, the flag stays off.
        sign_in(service, "user-2")
        sign_in(service)
        self.shut_down(service)
        log = service.log()
        warns = [line for line in log.splitlines() if "feature evaluation over budget" in line]
        self.assertEqual(len(warns), 1, warns)
        self.assertIn("WARN tolv_service::gns_feature_flag", warns[0])
        self.assertIn("feature=cs2-gns-wire-stats", warns[0])
        self.assertNotIn("enabled=true", log)

        # The next start has no rules at all while the server is down.
        self.growthbook.serve(b"", status=503)
        service = self.start()
        sign_in(service)
        self.shut_down(service)
        self.assertNotIn("over budget", service.log())
        self.assertFalse(os.path.exists(payload))

    def test_payloads_of_many_patterns_evaluate_to_what_the_rules_say(self):
        for name, payload in (("tens of ordinary patterns", ordinary_patterns),
                              ("realistic, with folded groups", realistic)):
            with self.subTest(name):
                self.growthbook.serve(payload())
                # A home of its own: no cached payload turns the flag on before this one.
                service = self.start(home=tempfile.mkdtemp(dir=self.home))
                sign_in(service)
                wait_for(lambda: "enabled=true" in service.log(), "the flag on")
                self.shut_down(service)
                self.assertNotIn("over budget", service.log())

    def test_long_versions_keep_the_local_api_answering_through_sign_ins(self):
        """Every sign-in as another user evaluates the flag again (off at the switch, then on):
        meanwhile a client's GetCoreInfo calls keep being answered at once."""
        self.growthbook.serve(long_version())
        service = self.start()
        wait_for(lambda: os.path.exists(os.path.join(self.cache_folder(), "payload.json")), "the payload kept")
        stop = threading.Event()
        latencies = []

        def poll():
            channel = grpc.insecure_channel(grpc_target(service.endpoint), options=[("grpc.enable_retries", 0)])
            call = channel.unary_unary(PREFIX + "GetCoreInfo", request_serializer=None, response_deserializer=None)
            while not stop.is_set():
                start = time.monotonic()
                call(b"", timeout=WAIT)
                latencies.append(time.monotonic() - start)
                time.sleep(0.002)
            channel.close()

        poller = threading.Thread(target=poll)
        poller.start()
        try:
            for n in range(1, 11):
                sign_in(service, "user-%d" % n)
                wait_for(lambda: service.log().count("enabled=true") == n, "the flag on for user-%d" % n)
        finally:
            stop.set()
            poller.join()
        self.shut_down(service)
        self.assertNotIn("over budget", service.log())
        latencies.sort()
        p99 = latencies[len(latencies) * 99 // 100]
        sys.stderr.write("GetCoreInfo through 10 sign-ins: %d calls, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n" % (
            len(latencies), latencies[len(latencies) // 2] * 1e3, p99 * 1e3, latencies[-1] * 1e3))
        # Fault net only (an evaluation held the local API's threads for 0.3 to 0.6 s): the
        # figure itself is measured by hand against an optimised build.
        if not os.environ.get("TOLV_SANITIZE"):
            self.assertLess(p99, 0.25)

    @staticmethod
    def evaluated_for_two_users(service):
        """Signs in "user-2", for whom the flag is on, then "user-1" and "user-2" again: the flag
        goes off at the switch to "user-1" and on again only once the task has evaluated the
        large value for "user-1" and gone on."""
        sign_in(service, "user-2")
        wait_for(lambda: service.log().count("enabled=true") == 1, "the flag on for user-2")
        sign_in(service, "user-1")
        wait_for(lambda: "enabled=false" in service.log(), "the switch to user-1")
        sign_in(service, "user-2")
        wait_for(lambda: service.log().count("enabled=true") == 2, "the flag on for user-2 again")

    def test_a_payload_as_large_as_its_tree_gives_way_to_the_next(self):
        """Served or cached (by an earlier start, of this build or another), the payload is
        evaluated (the flag is off for "user-1": its value is no true) and the task goes on; the
        next start applies the next payload. No fetch is held: a start's first fetch gives up
        after 2 s, which a sign-in on a loaded machine may take."""
        for size in (130_000, 150_000):
            for cached_before in (False, True):
                with self.subTest(size=size, cached_before=cached_before):
                    home = os.path.join(self.home, "%d-%s" % (size, cached_before))
                    payload_file = os.path.join(self.cache_folder(home), "payload.json")
                    attempt_file = os.path.join(self.cache_folder(home), "attempt")
                    if cached_before:
                        os.makedirs(self.cache_folder(home))
                        with open(payload_file, "w", encoding="utf-8") as f:
                            f.write(json.dumps(zeros(size), sort_keys=True, separators=(",", ":")))
                    else:
                        # Evaluated as served.
                        self.growthbook.serve(zeros(size))
                        service = self.start(home=home)
                        wait_for(lambda: os.path.exists(payload_file), "the payload kept")
                        self.evaluated_for_two_users(service)
                        self.shut_down(service)
                        self.assertNotIn("task failed", service.log())
                    # Evaluated as cached, by a start after a recent fetch: none is made.
                    with open(attempt_file, "w", encoding="utf-8") as f:
                        f.write(str(int(time.time() * 1000)))
                    requests = len(self.growthbook.requests())
                    service = self.start(home=home)
                    self.evaluated_for_two_users(service)
                    self.shut_down(service)
                    self.assertEqual(len(self.growthbook.requests()), requests)
                    self.assertNotIn("task failed", service.log())
                    # As if a minute had passed: the next start fetches the next payload.
                    with open(attempt_file, "w", encoding="utf-8") as f:
                        f.write("1")
                    self.growthbook.serve(PAYLOAD)
                    service = self.start(home=home)
                    wait_for(lambda: len(self.growthbook.requests()) > requests, "the next payload's fetch")
                    sign_in(service)
                    wait_for(lambda: "enabled=true" in service.log(), "the next payload's flag on")
                    self.shut_down(service)
                    self.assertNotIn("task failed", service.log())
                    self.assertNotIn("over budget", service.log())

    def test_large_payload_of_tiny_values_costs_about_its_cap(self):
        # 4 MiB of text whose tree would take about 60 MB: refused while it is decoded.
        self.growthbook.serve(b'{"features":{"a":{"defaultValue":[0' + b",0" * (2 * 1024 * 1024 - 40) + b"]}}}")
        self.growthbook.go.clear()
        service = self.start()
        wait_for(lambda: self.growthbook.requests(), "the start-up fetch")
        before = peak_kib(service.pid)
        self.growthbook.go.set()
        wait_for(lambda: "optional feature refresh unavailable" in service.log(), "the refused payload")
        # Fault net only: the payload held several times over cost 150 MB and more.
        if not os.environ.get("TOLV_SANITIZE"):
            self.assertLess(peak_kib(service.pid) - before, 48 * 1024)
        self.shut_down(service)
        self.assertFalse(os.path.exists(os.path.join(self.cache_folder(), "payload.json")))


if __name__ == "__main__":
    FeatureFlags.binary = sys.argv.pop(1)
    unittest.main()
