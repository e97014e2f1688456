"""Every file a started tolv-service stores and reads back, damaged while the service is stopped
as a broken disk or a power cut leaves it (emptied, overwritten with NULs of its length, cut in
half, a byte that is not UTF-8, 0xFF put first) or with a folder or a link in its place: the
service starts, the file is kept aside or read as missing and what the service reports says so,
the next write works, and nothing the damaged file held is sent. And a folder with files planted
at each name fifty times leaves at most three kept-aside copies of it.

The fakes of the other tests play the OAuth issuer, the messaging control plane, the feature
server and the crash-reporting server.

Usage: stored_files_test.py <tolv-service>
"""

import glob
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.environ["TOLV_GRPC_TEST_UTIL"])
from grpc_test_util import field_bytes, field_varint  # noqa: E402
from service_process import ServiceTestCase, wait_for  # noqa: E402
from desktop_auth_test import CREDENTIAL, FakeIssuer, oauth_config, status_of  # noqa: E402
from desktop_messaging_test import (APP_KEY, REGISTRATION, USER, FakeMessagingApi, settled_rows,  # noqa: E402
                                    sqlite_rows)
from feature_flag_test import PAYLOAD, FakeGrowthBook, jwt  # noqa: E402
from local_files_test import FakeReporting  # noqa: E402

# Fault net only: a healthy run takes a fraction of it.
WAIT = 30
APP_ID = "lumisk.desktop"
ARGS = ["--notification-app-id", APP_ID, "--ui-exe-path", "/opt/tolv-desktop/tolv-desktop"]
DEFAULT_MODES = [b"cs2_pendra", b"cs2_matchmaking"]
ACK = "/v1/client/messaging/deliveries:acknowledge"


class Store:
    """One file the service stores and reads back: its path under a home folder, and a text its
    bytes hold (`marker`), where the byte that is not UTF-8 goes (None: the middle byte)."""

    def __init__(self, name, parts, marker):
        self.name = name
        self.parts = parts
        self.marker = marker

    def path(self, home):
        return os.path.join(home, *self.parts)


def stores(growthbook_url):
    cache = ("TOLV", "growthbook-service", hashlib.sha256((growthbook_url + "\ndev").encode()).hexdigest())
    messaging = ("data", "desktop-messaging", APP_ID)
    return [
        Store("desktop-auth.json", ("data", "desktop-auth.json"), b"desktop-client"),
        Store("refresh-token credential", ("config", "TOLV", "credentials", CREDENTIAL), b"RT-SOUND"),
        Store("crash-pending.txt", ("data", "crash-pending.txt"), b"SIGSEGV"),
        Store("feature cache payload.json", cache + ("payload.json",), b"features"),
        Store("feature cache attempt", cache + ("attempt",), None),
        Store("preferences.sqlite3", ("data", "preferences.sqlite3"), b"cs2_matchmaking"),
        Store("registry hive", ("data", "registry", "HKEY_CURRENT_USER"), b"DesktopMessaging"),
        Store("startup shortcut", ("config", "autostart", APP_ID + " Service.desktop"), b"--startup-service"),
        Store("journal.sqlite", messaging + ("journal.sqlite",), b"send-1"),
        Store("deactivations.sqlite", messaging + ("deactivations.sqlite",), USER.encode()),
        Store("session-network.sqlite3", ("data", "analytics", "session-network.sqlite3"), b"CREATE TABLE"),
    ]


def half(raw):
    """The first half, cut inside a line: a cut at a line's end leaves a shorter file that may
    well be whole."""
    n = len(raw) // 2
    while 0 < n < len(raw) and raw[n - 1:n] == b"\n":
        n += 1
    return raw[:n]


def not_utf8(raw, marker):
    """Every copy of `marker` with its second byte made 0xC3, which the next ASCII byte leaves
    no UTF-8; without a marker, the middle byte."""
    if marker is None:
        middle = len(raw) // 2
        return raw[:middle] + b"\xc3" + raw[middle + 1:]
    assert marker in raw, marker
    return raw.replace(marker, marker[:1] + b"\xc3" + marker[2:])


def plant_folder(path):
    os.makedirs(os.path.join(path, "inner"))
    for name in ("file", os.path.join("inner", "file")):
        with open(os.path.join(path, name), "w") as f:
            f.write("planted")


# (name, what it makes of the sound bytes and the marker; None for the two that are no bytes)
FORMS = [
    ("empty", lambda raw, marker: b""),
    ("NULs of its length", lambda raw, marker: b"\0" * len(raw)),
    ("cut in half", lambda raw, marker: half(raw)),
    ("a byte that is not UTF-8", not_utf8),
    ("0xFF first", lambda raw, marker: b"\xff" + raw),
    ("a folder in its place", None),
    ("a link in its place", None),
]


def page_zeroed(raw):
    """Page 3 (bytes 8192 to 12287) NULs, or the last page of a file of two."""
    page = min(3, len(raw) // 4096)
    return raw[:(page - 1) * 4096] + b"\0" * 4096 + raw[page * 4096:]


# What a disk, a tool or a person leaves of a database, written over it in place (None: a sound
# copy renamed over it, as a restore or sync tool writes one).
DATABASE_FORMS = [
    ("page 3 zeroed", page_zeroed),
    ("CR LF for LF", lambda raw: raw.replace(b"\n", b"\r\n")),
    ("a UTF-8 BOM first", lambda raw: b"\xef\xbb\xbf" + raw),
    ("NULs of its length", lambda raw: b"\0" * len(raw)),
    ("the last page cut", lambda raw: raw[:-4096]),
    ("a copy renamed over it", None),
]
DATABASES = ("preferences.sqlite3", "journal.sqlite", "deactivations.sqlite")
# Held open while the service runs; every operation on the deactivations opens that file anew,
# so a copy renamed over it between two is simply the file from then on.
HELD_OPEN = ("preferences.sqlite3", "journal.sqlite")


def damage(home, store, form, sound):
    path = store.path(home)
    name, make = form
    for side in ("-wal", "-shm", "-journal"):
        if os.path.lexists(path + side):
            os.remove(path + side)
    os.remove(path)
    if make is not None:
        with open(path, "wb") as f:
            f.write(make(sound, store.marker))
    elif name == "a folder in its place":
        plant_folder(path)
    else:
        # A sound copy elsewhere: read through the link, it would seem whole.
        elsewhere = os.path.join(home, "elsewhere", store.name)
        os.makedirs(os.path.dirname(elsewhere), exist_ok=True)
        with open(elsewhere, "wb") as f:
            f.write(sound)
        os.symlink(elsewhere, path)


def kept_copies(path):
    """The kept-aside copies of `path`, without their companions ("-wal" and the like)."""
    copy = re.compile(re.escape(os.path.basename(path)) + r"\.unreadable-\d{8}T\d{6}\.\d{3}Z(-\d+)?")
    return [c for c in glob.glob(glob.escape(path) + ".unreadable-*") if copy.fullmatch(os.path.basename(c))]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run_logs(home):
    """The log files of every run in `home`, the stable name of the latest left out."""
    text = ""
    for name in sorted(glob.glob(os.path.join(home, "logs", "tolv-service_*.log"))):
        with open(name, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


def written(path, query, expected):
    """`expected` once `query` gives it in the database at `path`, or in a copy of it kept aside
    (with its log) while the database at `path` reads sound; the last read of `path` after the
    wait otherwise."""
    def rows_of(database, query):
        try:
            # Read-only: creates nothing at the name, and a copy's log stays as the service left it.
            return sqlite_rows(database, query, "-readonly")
        except subprocess.CalledProcessError:  # busy, missing, or not yet set up
            return None

    deadline = time.monotonic() + WAIT
    while True:
        rows = rows_of(path, query)
        if rows == expected:
            return rows
        if (any(rows_of(copy, query) == expected for copy in kept_copies(path)) and
                rows_of(path, "PRAGMA quick_check") == [["ok"]]):
            return expected
        if time.monotonic() > deadline:
            return rows
        time.sleep(0.05)


def is_regular(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except FileNotFoundError:
        return False


class StoredFiles(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.issuer = FakeIssuer()
        self.messaging = FakeMessagingApi()
        self.growthbook = FakeGrowthBook()
        self.reporting = FakeReporting()
        for fake in (self.issuer, self.messaging, self.growthbook, self.reporting):
            self.addCleanup(fake.stop)
        self.use_environment({"CORVAN_AIRSHIP_ENABLED": "true", "CORVAN_AIRSHIP_ENV": "dev",
                              "CORVAN_AIRSHIP_APP_KEY": APP_KEY,
                              "CORVAN_GROWTHBOOK_FEATURES_URL": self.growthbook.url, "CORVAN_GROWTHBOOK_ENV": "dev",
                              "CORVAN_SENTRY_ENVIRONMENT": "prod", "CORVAN_SENTRY_RELEASE": "1.0.0",
                              "CORVAN_SENTRY_DSN": self.reporting.dsn})
        self.stores = stores(self.growthbook.url)
        self.store = {s.name: s for s in self.stores}
        self.issuer.script((200, {"access_token": jwt({"sub": USER, "exp": int(time.time()) + 3600})}))

    def run_in(self, home):
        return self.start(home=home, extra_args=ARGS)

    def sign_in(self, service, refresh_token):
        install = (field_bytes(1, oauth_config(self.issuer.url, api_base_url=self.messaging.url)) +
                   field_bytes(2, jwt({"sub": USER, "exp": int(time.time()) + 3600, "sid": "s1"})) +
                   field_bytes(4, USER) + field_bytes(8, refresh_token) + field_bytes(9, "install-1"))
        return status_of(service.unary("InstallDesktopAuthSession", install))

    @staticmethod
    def modes(service):
        return service.unary("GetClientPreferences").get(1, [])

    @staticmethod
    def notifications(service):
        answer = service.unary("GetDesktopNotificationPreferences")
        return bool(answer.get(1, [0])[0]), bool(answer.get(2, [0])[0])

    @staticmethod
    def launch_on_startup(service):
        answer = service.unary("GetStartupPreferences")
        return bool(answer.get(1, [0])[0]), bool(answer.get(2, [0])[0])

    def journaled(self, home, device):
        """Waits for the delivery "send-1" of `device` in the journal and the device's owner.
        A damaged database can pass the check at its open and show its damage only to a later
        statement: what the pass wrote before then goes aside with it (and the next pass writes
        it again). So each is looked for in the database, or in a copy kept aside after it was
        written, with a sound database set up anew in its place."""
        folder = os.path.dirname(self.store["journal.sqlite"].path(home))
        row = [["1"]]
        query = "SELECT outcome FROM deliveries WHERE send_id='send-1' AND client_instance_id='%s'" % device
        self.assertEqual(written(os.path.join(folder, "journal.sqlite"), query, row), row)
        owner = [[USER]]
        self.assertEqual(written(os.path.join(folder, "deactivations.sqlite"),
                                 "SELECT user_id FROM current_messaging_owners WHERE device='%s'" % device,
                                 owner), owner)

    def registrations(self):
        return len(self.messaging.seen("PUT", REGISTRATION))

    def device_of_registration(self, number):
        """The device of the `number`th registration (from 1), once it came."""
        return self.messaging.wait_for("PUT", REGISTRATION, count=number)[number - 1][2]["X-Corvan-Client-Instance-ID"]

    def make_sound_files(self):
        """A home whose every store holds what the service wrote, with their bytes by store name.
        The crash record comes from a run of its own, killed by SIGSEGV."""
        home = os.path.join(self.home, "sound")
        registrations = self.registrations()
        service = self.run_in(home)
        self.assertEqual(self.sign_in(service, "RT-SOUND-1"), (True, USER, "install-1"))
        service.unary("SetEnabledGameModes", field_bytes(1, "cs2_matchmaking"))
        service.unary("SetDesktopNotificationPreferences", field_varint(1, 1))
        self.assertEqual(self.launch_on_startup(service), (True, False))
        service.unary("SetStartupPreferences", field_varint(1, 1))
        self.journaled(home, self.device_of_registration(registrations + 1))
        wait_for(lambda: all(is_regular(self.store[n].path(home))
                             for n in ("feature cache payload.json", "feature cache attempt")), "the feature cache")
        self.shut_down(service)

        crashed = self.start(home=os.path.join(self.home, "crashed"))
        os.kill(crashed.pid, signal.SIGSEGV)
        self.assertEqual(crashed.wait(), -signal.SIGSEGV)
        shutil.copy(os.path.join(self.home, "crashed", "data", "crash-pending.txt"),
                    self.store["crash-pending.txt"].path(home))

        sound = {}
        for store in self.stores:
            with open(store.path(home), "rb") as f:
                sound[store.name] = f.read()
            self.assertTrue(sound[store.name], store.name)
        return home, sound

    # -- Each file damaged in each way ------------------------------------------------------

    def test_every_stored_file_damaged_reads_as_missing_and_the_next_write_works(self):
        """One form at a time, on every store at once (a broken disk spares none): each row is
        the store and the form."""
        sound_home, sound = self.make_sound_files()
        for form in FORMS:
            with self.subTest(form=form[0]):
                home = os.path.join(self.home, form[0].replace(" ", "-"))
                shutil.copytree(sound_home, home, symlinks=True, ignore=shutil.ignore_patterns("logs", "stderr"))
                for store in self.stores:
                    damage(home, store, form, sound[store.name])
                self.check_damaged_start(home, form[0], sound)

    def check_damaged_start(self, home, form, sound):
        posts_before = len(self.issuer.posts())
        fetches_before = len(self.growthbook.requests())
        events_before = len(self.reporting.received())
        registrations = self.registrations()
        service = self.run_in(home)
        row = lambda name: self.subTest(store=name, form=form)  # noqa: E731

        # Read as missing, and said so.
        with row("desktop-auth.json and the credential"):
            self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (False, "", ""))
        with row("preferences.sqlite3"):
            self.assertEqual(self.modes(service), DEFAULT_MODES)
        with row("registry hive"):
            self.assertEqual(self.notifications(service), (False, False))
        with row("startup shortcut"):
            self.assertEqual(self.launch_on_startup(service), (True, False))
        with row("feature cache payload.json and attempt"):
            # A damaged attempt is no recent one: the start fetches, and writes both files anew.
            wait_for(lambda: len(self.growthbook.requests()) > fetches_before, "the start-up fetch")
            payload = self.store["feature cache payload.json"].path(home)
            written = json.dumps(PAYLOAD, sort_keys=True, separators=(",", ":")).encode()
            wait_for(lambda: is_regular(payload) and read(payload) == written, "payload.json written anew")
            self.assertLess(abs(int(read(self.store["feature cache attempt"].path(home))) - time.time() * 1000),
                            600_000)
        with row("session-network.sqlite3"):
            database = self.store["session-network.sqlite3"].path(home)
            wait_for(lambda: is_regular(database), "the session database")
            self.assertEqual(sqlite_rows(database, "PRAGMA quick_check"), [["ok"]])
            self.assertTrue(sqlite_rows(database, "SELECT count(*) FROM sqlite_master WHERE type='table'")[0][0] != "0")

        # The next write of each works.
        with row("desktop-auth.json and the credential"):
            self.assertEqual(self.sign_in(service, "RT-NEW"), (True, USER, "install-1"))
            self.assertTrue(json.loads(read(self.store["desktop-auth.json"].path(home))))
        with row("registry hive"):
            service.unary("SetDesktopNotificationPreferences", field_varint(1, 1))
            self.assertEqual(self.notifications(service), (True, True))
        # Messaging runs for a signed-in user who turned notifications on.
        with row("journal.sqlite and deactivations.sqlite"):
            self.journaled(home, self.device_of_registration(registrations + 1))
        with row("preferences.sqlite3"):
            self.assertEqual(service.unary("SetEnabledGameModes", field_bytes(1, "cs2_pendra")),
                             {1: [b"cs2_pendra"]})
        with row("startup shortcut"):
            service.unary("SetStartupPreferences", field_varint(1, 1))
            self.assertEqual(self.launch_on_startup(service), (True, True))
        # The crash record's next write is the crash's own.
        os.kill(service.pid, signal.SIGSEGV)
        self.assertEqual(service.wait(), -signal.SIGSEGV)
        with row("crash-pending.txt"):
            self.assertTrue(read(self.store["crash-pending.txt"].path(home)).startswith(b"SIGSEGV (11)\n"))

        # What was written reads back after a restart.
        again = self.run_in(home)
        with row("crash-pending.txt"):
            wait_for(lambda: len(self.reporting.received()) > events_before, "the new record's event")
        with row("desktop-auth.json and the credential"):
            self.assertTrue(status_of(again.unary("GetDesktopAuthStatus"))[0])
            now = int(time.time())
            self.assertEqual(again.unary("GetDesktopAuthAccessToken", field_varint(1, now + 7200))[2],
                             [USER.encode()])
            # The user is known once the start's token refresh is through, which the token waited for.
            self.assertEqual(status_of(again.unary("GetDesktopAuthStatus"))[:2], (True, USER))
        with row("preferences.sqlite3"):
            self.assertEqual(self.modes(again), [b"cs2_pendra"])
        with row("registry hive"):
            self.assertEqual(self.notifications(again), (True, True))
        with row("startup shortcut"):
            self.assertEqual(self.launch_on_startup(again), (True, True))
        self.shut_down(again)

        # Nothing the damaged files held was sent: no refresh token but the new one, one crash
        # event (the new record's), no messaging request with damaged bytes.
        with row("desktop-auth.json and the credential"):
            sent = [urllib.parse.parse_qs(post[3]).get("refresh_token") for post in self.issuer.posts()[posts_before:]]
            self.assertEqual(set(token for tokens in sent if tokens for token in tokens), {"RT-NEW"})
        with row("crash-pending.txt"):
            events = self.reporting.received()[events_before:]
            self.assertEqual([e["exception"]["values"][0]["value"] for e in events],
                             ["previous run ended by SIGSEGV (11)"], events)
        with row("journal.sqlite and deactivations.sqlite"):
            with self.messaging.lock:
                bodies = [r[3] + r[1] + json.dumps(r[2]) for r in self.messaging.requests]
            self.assertFalse([b for b in bodies if "\ufffd" in b or "\xc3" in b])

        # Each damaged file was kept aside at most once, and told once; the rest read as missing.
        # A folder or a link is always kept aside, not removed; but no copy holding a refresh
        # token outlives the next sign-in.
        log = run_logs(home)
        for store in self.stores:
            with row(store.name):
                path = store.path(home)
                copies = kept_copies(path)
                told = [line for line in log.splitlines() if path + ".unreadable-" in line]
                self.assertLessEqual(len(told), 1, told)
                if store.name == "refresh-token credential":
                    self.assertEqual(copies, [])
                elif form in ("a folder in its place", "a link in its place"):
                    self.assertEqual(len(copies), 1, "%s: %s" % (path, os.listdir(os.path.dirname(path))))
                else:
                    self.assertLessEqual(len(copies), 1, copies)
                if form in ("a folder in its place", "a link in its place"):
                    self.assertTrue(is_regular(path) or not os.path.lexists(path))

    # -- Files another writer left -----------------------------------------------------------

    def test_files_another_writer_left_read_and_are_written_back_to_read_the_same(self):
        """A hive holding names that are not UTF-8 (escaped) keeps every value through a change,
        and a launcher that begins with a byte order mark, as Windows editors write them, and
        whose last line has no line feed, as desktop tools write them, keeps start at sign-in on. A credential whose empty comment is followed by another configuration's
        binding and token holds no token: it reads as missing, is kept aside, and nothing of it
        is sent."""
        home = os.path.join(self.home, "other-writers")
        service = self.run_in(home)
        self.assertEqual(self.sign_in(service, "RT-1"), (True, USER, "install-1"))
        startup = lambda service: service.unary("SetStartupPreferences", field_varint(1, 1) + field_varint(2, 1))  # noqa: E731
        self.assertEqual(startup(service), {1: [1], 2: [1], 3: [1]})
        self.shut_down(service)

        hive = self.store["registry hive"].path(home)
        shortcut = self.store["startup shortcut"].path(home)
        credential = self.store["refresh-token credential"].path(home)
        with open(hive, "ab") as f:
            f.write(b'[%FF]\n"%C3"=3:01\n')
        edited = b"\xef\xbb\xbf" + read(shortcut).rstrip(b"\n")
        with open(shortcut, "wb") as f:
            f.write(edited)
        with open(credential, "wb") as f:
            f.write(b"\xff\nissuer-client-sha256:" + b"0" * 64 + b"\nRT-OTHER")
        posts_before = len(self.issuer.posts())

        service = self.run_in(home)
        self.assertEqual(service.unary("GetStartupPreferences"), {1: [1], 2: [1], 3: [1]})
        self.assertEqual(status_of(service.unary("GetDesktopAuthStatus")), (False, "", ""))
        service.unary("SetDesktopNotificationPreferences", field_varint(1, 1))
        self.assertEqual(self.notifications(service), (True, True))
        self.shut_down(service)
        again = self.run_in(home)
        self.assertEqual(again.unary("GetStartupPreferences"), {1: [1], 2: [1], 3: [1]})
        self.assertEqual(self.notifications(again), (True, True))
        self.shut_down(again)

        self.assertTrue(read(hive).endswith(b'[%FF]\n"%C3"=3:01\n'), read(hive))
        self.assertEqual(read(shortcut), edited)
        self.assertEqual((kept_copies(hive), kept_copies(shortcut)), ([], []))
        self.assertEqual(len(kept_copies(credential)), 1)
        self.assertFalse(os.path.lexists(credential))
        sent = [post[3] for post in self.issuer.posts()[posts_before:]]
        self.assertFalse([body for body in sent if "RT-OTHER" in body or "issuer-client" in body], sent)

    # -- Each database damaged before a start or while the service runs ---------------------

    def test_databases_damaged_at_a_start_or_while_running(self):
        """The databases of the local API and of desktop messaging, each form on all three at
        once, before a start or in place while the service holds them: the next write answers OK
        at its first attempt, a damaged file is told once and kept aside, and none is left
        damaged."""
        # No pass writes to the journal what it holds already (the same device, and no expired
        # delivery, which a pass journals anew and its purge removes after the acknowledgement,
        # maybe after the sound run's stop): a page its write-ahead log would cover, and a
        # checkpoint write back whole, is no damage left unseen.
        self.messaging.with_expired = False
        sound_home, sound = self.make_sound_files()
        journal = self.store["journal.sqlite"].path(sound_home)
        [[device]] = sqlite_rows(journal, "SELECT DISTINCT client_instance_id FROM deliveries")
        for form in DATABASE_FORMS:
            for running in (False, True):
                with self.subTest(form=form[0], running=running):
                    home = os.path.join(self.home, "db-%s-%s" % (form[0].replace(" ", "-"),
                                                                 "running" if running else "start"))
                    shutil.copytree(sound_home, home, symlinks=True, ignore=shutil.ignore_patterns("logs", "stderr"))
                    self.check_damaged_databases(home, form, sound, running, device)

    def check_damaged_databases(self, home, form, sound, running, device):
        name, make = form
        paths = {n: self.store[n].path(home) for n in DATABASES}

        def damage_all():
            for n, path in paths.items():
                if make is None:
                    with open(path + ".restored", "wb") as f:
                        f.write(sound[n])
                    os.rename(path + ".restored", path)
                else:
                    with open(path, "r+b") as f:  # the same file, as a tool writing in place
                        f.write(make(sound[n]))
                        f.truncate()

        acks = len(self.messaging.seen("POST", ACK))
        if not running:
            damage_all()
        service = self.start(home=home, extra_args=ARGS + ["--client-id", "0x" + device])
        if running:
            # The start's own pass on the sound files, then another after the damage.
            acks = len(self.messaging.wait_for("POST", ACK, count=acks + 1))
            damage_all()
            service.unary("SetForwardingSelectionMode", field_varint(1, 2))

        self.assertEqual(service.unary("SetEnabledGameModes", field_bytes(1, "cs2_pendra")), {1: [b"cs2_pendra"]})
        self.assertEqual(self.modes(service), [b"cs2_pendra"])
        self.messaging.wait_for("POST", ACK, count=acks + 1)
        journal, deactivations = paths["journal.sqlite"], paths["deactivations.sqlite"]
        self.assertEqual(settled_rows(journal, "SELECT outcome FROM deliveries WHERE send_id='send-1'", [["1"]]),
                         [["1"]])
        self.assertEqual(settled_rows(deactivations, "SELECT user_id FROM current_messaging_owners", [[USER]]),
                         [[USER]])
        # The sign-out removes the registration at once.
        deletes = len(self.messaging.seen("DELETE", REGISTRATION))
        service.unary("ClearDesktopAuthSession")
        self.messaging.wait_for("DELETE", REGISTRATION, count=deletes + 1)
        self.assertEqual(settled_rows(deactivations, "SELECT count(*) FROM pending_deactivations", [["0"]]), [["0"]])
        self.shut_down(service)

        log = service.log()
        self.assertNotIn("desktop messaging synchronization failed", log)
        self.assertNotIn("desktop messaging deactivation deferred", log)
        for n, path in paths.items():
            with self.subTest(store=n):
                if make is None:
                    kept = running and n in HELD_OPEN
                else:
                    kept = make(sound[n]) != sound[n]
                told = [line for line in log.splitlines() if path + ".unreadable-" in line]
                self.assertEqual(len(told), 1 if kept else 0, told)
                self.assertEqual(len(kept_copies(path)), 1 if kept else 0)
                self.assertEqual(sqlite_rows(path, "PRAGMA quick_check"), [["ok"]])

    # -- Many plantings ---------------------------------------------------------------------

    def test_fifty_folders_planted_at_each_name_leave_three_copies(self):
        """A folder with files planted at every stored file's name, fifty times, each found by
        the next start (or the next call that reads it)."""
        home = os.path.join(self.home, "planted")
        service = self.run_in(home)
        self.assertEqual(self.sign_in(service, "RT-1"), (True, USER, "install-1"))
        service.unary("SetStartupPreferences", field_varint(1, 1))
        self.shut_down(service)
        paths = [store.path(home) for store in self.stores]
        for round_number in range(50):
            for path in paths:
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                elif os.path.lexists(path):
                    os.remove(path)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                plant_folder(path)
            service = self.run_in(home)
            service.unary("GetStartupPreferences")
            wait_for(lambda: not [p for p in paths if os.path.isdir(p) and not os.path.islink(p)],
                     "every planted folder kept aside (round %d): %s" % (
                         round_number, [p for p in paths if os.path.isdir(p)]), WAIT)
            self.shut_down(service)
        for path in paths:
            with self.subTest(path=path):
                copies = kept_copies(path)
                self.assertEqual(len(copies), 3, copies)
                self.assertTrue(all(os.path.isdir(c) for c in copies))

    def test_fifty_times_another_users_folder_leaves_three_copies(self):
        """`chown -R 65534` of the credentials folder and of the feature cache's folder, then a
        start (which fetches the features) and a sign-in, fifty times: each is kept aside, and
        only the newest three copies stay."""
        if os.geteuid() != 0:
            self.skipTest("chown needs root")
        home = os.path.join(self.home, "chowned")
        credentials = os.path.dirname(self.store["refresh-token credential"].path(home))
        cache = os.path.dirname(self.store["feature cache attempt"].path(home))
        for round_number in range(50):
            service = self.run_in(home)
            self.assertEqual(self.sign_in(service, "RT-%d" % round_number), (True, USER, "install-1"))
            wait_for(lambda: is_regular(os.path.join(cache, "attempt")), "the feature cache")
            self.shut_down(service)
            # A fetch long ago: the next start fetches, and stores into the folder it finds.
            with open(os.path.join(cache, "attempt"), "w") as f:
                f.write("1")
            for folder in (credentials, cache):
                subprocess.run(["chown", "-R", "65534:65534", folder], check=True)
        for folder in (credentials, cache):
            with self.subTest(folder=folder):
                copies = kept_copies(folder)
                self.assertLessEqual(len(copies), 3, copies)
                self.assertTrue(all(os.lstat(c).st_uid == 65534 for c in copies))
        with self.subTest("cache folder copies"):
            self.assertEqual(len(kept_copies(cache)), 3)
        # A refresh token kept aside does not outlive the next successful sign-in: the last one
        # leaves no copy holding one.
        with self.subTest("refresh tokens in kept-aside copies"):
            held = []
            for copy in kept_copies(credentials):
                for name in os.listdir(copy):
                    held.append(read(os.path.join(copy, name)).rpartition(b"\n")[2].decode())
            self.assertEqual(held, [])

if __name__ == "__main__":
    ServiceTestCase.binary = sys.argv.pop(1)
    unittest.main(verbosity=2)
