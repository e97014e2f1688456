/*
 * Tests for desktop sign-in state: the status view computed from an AuthState, loading
 * configuration and refresh-token credential at start-up, publishing a sign-in to the shared state
 * store, atomic saves of the configuration file, rolling the credential back when that save fails,
 * and refresh-token bindings. Load cases build a temporary data folder and config folder and pass
 * an environment lookup pointing at them, so the real environment is never read. They then check
 * three things: the WARN and discard log events, which files stay in place, and the state
 * load_desktop_auth returns. Fixture tests take `state`, `home`, `issuer`, `store`, `clock` and
 * helpers such as make_auth and run from test::AuthFixture.
 */
#include "desktop_auth/desktop_auth.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop_auth/desktop_auth_test_support.hpp"
#include "desktop_auth/token_refresh.hpp"
#include "logging/capture.hpp"
#include "platform/atomic_file.hpp"
#include "platform/credential_store.hpp"
#include "platform/unique_fd.hpp"
#include "session_report/session_report_store.hpp"
#include "state/client_core_state.hpp"
#include "util/text_trim.hpp"

namespace tolv::desktop_auth {
namespace {

namespace fs = std::filesystem;
using test::access_token_for;

// admin_enabled is true here, so the status-view cases expect admin_enabled to show through in the
// identity wherever a session exists.
StoredSession session_of(std::string user) {
  return StoredSession{.access_token = "tok",
                       .user_id = std::move(user),
                       .session_id = "sid",
                       .expires_at = 9,
                       .admin_enabled = true,
                       .developer_menu_enabled = false};
}

// Reads the whole file as raw bytes. If the file cannot be opened, the stream yields nothing and
// the result is an empty string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders first so cases can plant files in a fresh temporary tree. A failed
// write is not reported.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(DesktopAuthStatusView, FollowsTheThreeShapesOfTheSignIn) {
  struct Case {
    const char* name;
    AuthState state;
    DesktopIdentity identity;
  };
  // The install id appears only alongside a session, and a session forces signed_in true even when
  // the flag is false. The user id passes through untrimmed: " user-1 " stays as is.
  const Case cases[] = {
      {"signed out", AuthState{}, DesktopIdentity{}},
      {"token stored, no session yet",
       AuthState{.session = std::nullopt, .install_id = std::nullopt, .signed_in = true},
       DesktopIdentity{.user_id = "", .install_id = "", .signed_in = true}},
      {"install id without a session is not shown",
       AuthState{.session = std::nullopt, .install_id = "inst", .signed_in = true},
       DesktopIdentity{.user_id = "", .install_id = "", .signed_in = true}},
      {"signed in", AuthState{.session = session_of("user-1"), .install_id = "inst", .signed_in = true},
       DesktopIdentity{.user_id = "user-1", .install_id = "inst", .signed_in = true, .admin_enabled = true}},
      {"a session counts as signed in whatever the flag says",
       AuthState{.session = session_of(" user-1 "), .install_id = std::nullopt, .signed_in = false},
       DesktopIdentity{.user_id = " user-1 ", .install_id = "", .signed_in = true, .admin_enabled = true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_auth_status_view(c.state), c.identity) << c.name;
  }
}

TEST(DeviceId, IsSixteenUpperCaseHexDigits) {
  // The value is zero-padded to 16 upper-case hex digits, e.g. 0x2A becomes twelve zeros followed
  // by 2A.
  EXPECT_EQ(device_id(0x2A), "000000000000002A");
  EXPECT_EQ(device_id(0xFEDCBA9876543210ull), "FEDCBA9876543210");
}

class DesktopAuthState : public test::AuthFixture {};

// The write access is taken first, so the spawned snapshot must block. It may finish only after
// the writer is dropped, and must then see the writer's changes.
TEST_F(DesktopAuthState, SnapshotWaitsForAWriterAndSeesItsChange) {
  auto auth = make_auth();
  auto take_write = [&]() -> boost::asio::awaitable<std::optional<DesktopAuth::WriteAccess>> {
    co_return co_await auth->write_auth_state();
  };
  auto writer = run(take_write());
  auto reading = spawn(desktop_identity_snapshot(*auth));
  writer->state().session = session_of("user-2");
  writer->state().signed_in = true;
  EXPECT_FALSE(reading.is_finished()) << "the read side waits while the writer holds the lock";
  { auto released = std::move(writer); }
  const DesktopIdentity identity = state::test::take(reading);
  EXPECT_EQ(identity.user_id, "user-2");
  EXPECT_TRUE(identity.signed_in);
}

// What start-up finds: the configuration file, the credential and the local-mode session.
TEST_F(DesktopAuthState, LoadReadsTheFileAndTheCredentialOnceAndSetsTheCaptureGate) {
  // The JSON text planted by the cases, and below it the config it must decode to.
  const std::string good =
      R"({"client_id":"c","issuer_url":"https://issuer.test","redirect_uri":"","scopes":"s",)"
      R"("api_base_url":"https://api.test"})";
  const PersistedAuthConfig good_config{.client_id = "c",
                                        .issuer_url = "https://issuer.test",
                                        .redirect_uri = "",
                                        .scopes = "s",
                                        .api_base_url = "https://api.test"};
  struct Case {
    const char* name;
    // Cases with none write no file, so load finds it absent.
    std::optional<std::string> file;        // desktop-auth.json, none: absent
    std::optional<std::string> credential;  // the credential file's bytes under the app id's name
    std::optional<std::string> app_id;
    // Set when load_desktop_auth is told a local-mode API session exists; the case then also
    // installs one in the core state.
    bool local_session;
    bool config_loaded;
    bool signed_in;
    // The expected capture gate after load. The loop first sets it to the opposite value, so only
    // load can produce a match.
    bool gate_open;
    std::string warning;  // "<message>: <error>", empty for none; "{file}" is desktop-auth.json, "{credential}"
                          // the credential, each kept aside; "*" stands for the JSON reader's text
    std::string discarded = "";  // the reason the stored token was deleted for, empty: it stays
  };
  const std::string decode_failed = "desktop auth config load failed: decode desktop auth config: ";
  const std::string kept = "; kept aside as {file}.unreadable-";
  const std::string credential_kept = "; kept aside as {credential}.unreadable-";
  const std::string unusable = "desktop auth config is unusable";
  const std::string no_config = "desktop auth config is missing";
  const std::string array_form = R"(["c","https://issuer.test","","s","https://api.test"])";
  const std::string untrimmed =
      R"({"client_id":" c ","issuer_url":"https://issuer.test ","redirect_uri":" ","scopes":"s\n",)"
      R"("api_base_url":"https://api.test//"})";
  const std::string missing = R"({"client_id":"c","issuer_url":"https://issuer.test","redirect_uri":"","scopes":"s"})";
  std::string plain_http = good;
  // Replaces the 5 characters "https" of the issuer URL with "http", making a plain-http issuer on
  // a non-loopback host.
  plain_http.replace(plain_http.find("https://issuer"), 5, "http");
  std::string credentials = good;
  credentials.replace(credentials.find("https://api.test"), 16, "https://u:pw@api.test");
  PersistedAuthConfig other_client = good_config;
  other_client.client_id = "other";
  // Builds credential-file bytes as the cases plant them: the byte 0xFF, the binding text, a
  // newline, then the token rt.
  const auto bound = [](std::string_view binding) { return "\xFF" + std::string(binding) + "\nrt"; };
  const std::string bound_here = bound(refresh_token_binding(good_config));
  const std::string bound_elsewhere = bound(refresh_token_binding(other_client));
  const std::string bound_to_none = bound(kUnknownIssuerBinding);
  const std::string elsewhere = std::string(kBoundToAnotherIssuer);
  const auto none = std::nullopt;
  // Columns: name, file, credential, app id, local session, config loaded, signed in, gate open,
  // warning, and optionally the discard reason.
  const Case cases[] = {
      {"nothing stored",                none,                          none, none,  false, false, false, false, ""},
      {"nothing stored, local session", none,                          none, none,  true,  false, false, true,  ""},
      {"file and an earlier build's token", good,                      "rt", none,  false, true,  true,  true,  ""},
      {"file and its own token",        good,                     bound_here, none, false, true,  true,  true,  ""},
      {"a token of another client",     good,                bound_elsewhere, none, false, true,  false, false, "",
       elsewhere},
      {"a token of no known configuration", good,            bound_to_none, none,  false, true,  false, false, "",
       elsewhere},
      // A token beside no configuration can't be used: no sign-in. One that names its issuer
      // and client waits for its file (another data folder's); an earlier build's goes.
      {"a bound token without a file",  none,                     bound_here, none, false, false, false, false, ""},
      {"a token of no known configuration without a file", none, bound_to_none, none, false, false, false, false,
       ""},
      {"token under a blank app id",    none,                          "rt", "   ", false, false, false, false, "",
       no_config},
      {"an empty token is none",        good,                          "",   none,  false, true,  false, false,
       "desktop refresh token load failed: refresh token credential is damaged: it is empty" + credential_kept},
      {"the array form",                array_form,                    none, none,  false, true,  false, false, ""},
      {"extra member",                  R"({"v":2,)" + good.substr(1), none, none,  false, true,  false, false, ""},
      // Read as a configure of its texts would store them, which its token is bound to.
      {"texts a configure trims",       untrimmed,               bound_here, none,  false, true,  true,  true,  ""},
      // What does not decode is kept aside, and the token beside it belongs to nothing.
      {"missing member",                missing,                       "rt", none,  false, false, false, false,
       decode_failed + "missing field `api_base_url` at line 1 column 83" + kept, unusable},
      {"duplicate member",              R"({"client_id":"x",)" + good.substr(1), none, none, false, false, false, false,
       decode_failed + "duplicate field `client_id` at line 1 column 28" + kept},
      {"trailing text",                 good + "x",                    none, none,  false, false, false, false,
       decode_failed + "trailing characters at line 1 column 118" + kept},
      {"emptied",                       "",                       bound_here, none, false, false, false, false,
       decode_failed + "*" + kept, unusable},
      {"NULs of its length",            std::string(good.size(), '\0'), bound_here, none, false, false, false, false,
       decode_failed + "*" + kept, unusable},
      {"cut in half",                   good.substr(0, good.size() / 2), "rt", none, false, false, false, false,
       decode_failed + "*" + kept, unusable},
      // Checked as a new configuration is: out of the way, and nothing beside it is used.
      {"plain http off this machine",   plain_http,                    "rt", none,  false, false, false, false,
       decode_failed + "issuer_url must use https unless the host is loopback" + kept, unusable},
      {"credentials in a stored URL",   credentials,                   none, none,  false, false, false, false,
       decode_failed + "api_base_url must not carry credentials or control characters" + kept},
      {"credential not UTF-8",          good, std::string("\xC3", 1),        none,  true,  true,  false, true,
       "desktop refresh token load failed: refresh token credential is not utf-8: incomplete utf-8 byte sequence "
       "from index 0" + credential_kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own temporary tree, so files kept aside or deleted by one case cannot
    // affect the next.
    util::TempDir dirs("tolv-desktop-auth-load");
    const fs::path data = dirs / "data";
    const fs::path config = dirs / "config";
    if (c.file) write_file(data / "desktop-auth.json", *c.file);
    // A blank or absent app id falls back to the default app id. The blank-app-id case therefore
    // plants its token under the default name, while load itself receives the blank id.
    const std::string app = c.app_id && !util::trim_white_space(*c.app_id).empty() ? *c.app_id : "lumisk.desktop";
    const fs::path credential =
        config / "TOLV" / "credentials" / platform::credential_file_name(platform::credential_target(app));
    if (c.credential) {
      write_file(credential, *c.credential);
      ::chmod(credential.parent_path().c_str(), 0700);
    }
    // Only these two variables resolve; every other name reads as unset.
    const std::map<std::string, std::string, std::less<>> vars = {{"CORVAN_SERVICE_DATA_DIR", data.string()},
                                                                  {"XDG_CONFIG_HOME", config.string()}};
    const platform::EnvLookup env = [&vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto core = state::new_client_core_state(1, clock);
    // Opposite of the expected gate, so the check at the end can only pass if load set it.
    core->capture().set_capture_gate(!c.gate_open);
    if (c.local_session) core->api().set_api_session("http://127.0.0.1:1", "local-token", false, 0);
    // Info level catches both the WARN events and the info-level "desktop refresh token discarded"
    // event.
    logging::CaptureSink capture(logging::Level::kInfo);

    auto auth = load_desktop_auth(core, c.app_id, c.local_session, env);

    std::vector<std::string> warnings;
    std::vector<std::string> discarded;
    // WARN events become "message: error" lines. The discard event contributes only its reason
    // field; "-" stands in when a field is missing.
    for (const auto& event : capture.events()) {
      if (event.level == logging::Level::kWarn) {
        EXPECT_EQ(event.target, "tolv_service::desktop_auth");
        warnings.push_back(event.message + ": " + event.field("error").value_or("-"));
      } else if (event.message == "desktop refresh token discarded") {
        EXPECT_EQ(event.target, "tolv_service::desktop_auth");
        discarded.push_back(event.field("reason").value_or("-"));
      }
    }
    std::string warning = c.warning;
    bool credential_set_aside = false;
    // Swaps each placeholder for its real path and checks nothing is left at that path.
    // credential_set_aside records whether the credential was the item moved away.
    for (const auto& [placeholder, path] : {std::pair<std::string, fs::path>{"{file}", data / "desktop-auth.json"},
                                            std::pair<std::string, fs::path>{"{credential}", credential}}) {
      if (const auto at = warning.find(placeholder); at != std::string::npos) {
        warning.replace(at, placeholder.size(), path.string());
        EXPECT_FALSE(fs::exists(path)) << "kept aside";
        credential_set_aside = placeholder == "{credential}";
      }
    }
    // A kept-aside name ends in a time stamp, so only the text up to and including ".unreadable-"
    // is compared; that suffix is 12 characters, hence rfind plus 12.
    if (warning.find(".unreadable-") != std::string::npos) {
      ASSERT_EQ(warnings.size(), 1u);
      // Up to the kept-aside path's time stamp, "*" standing for any text.
      EXPECT_TRUE(test::matches_with_wildcards(warnings[0].substr(0, warnings[0].rfind(".unreadable-") + 12), warning))
          << warnings[0];
    } else {
      EXPECT_EQ(warnings, warning.empty() ? std::vector<std::string>() : std::vector<std::string>{warning});
    }
    EXPECT_EQ(discarded, c.discarded.empty() ? std::vector<std::string>() : std::vector<std::string>{c.discarded});
    // The credential file survives only if one was planted, it was not discarded as bound
    // elsewhere, and it was not set aside as unreadable.
    EXPECT_EQ(fs::exists(credential), c.credential && c.discarded.empty() && !credential_set_aside)
        << "a discarded token is deleted";
    EXPECT_EQ(auth->config_path(), data / "desktop-auth.json");
    const DesktopAuth::ReadAccess access = run(auth->read_auth_state());
    EXPECT_EQ(access.state().config, c.config_loaded ? std::optional(good_config) : std::nullopt);
    // Load never restores a session from disk. Only signed_in reflects a usable stored token, so
    // the watches show a bare signed_in identity.
    EXPECT_FALSE(access.state().session);
    EXPECT_EQ(access.state().signed_in, c.signed_in);
    EXPECT_EQ(auth->status_watch().borrow(), (DesktopIdentity{.signed_in = c.signed_in}));
    EXPECT_EQ(auth->messaging_watch().borrow(), (DesktopIdentity{.signed_in = c.signed_in}));
    EXPECT_EQ(core->capture().capture_gate(), c.gate_open);
    EXPECT_EQ(auth->local_api_session() != nullptr, c.local_session);
    EXPECT_FALSE(auth->deactivation_enabled());
  }
}

// A start must neither hang on nor read without end what someone put in the files' place:
// one WARN each, the thing kept aside, and the start goes on as without the file. Nothing
// of it blocks the next start or the next sign-in.
TEST_F(DesktopAuthState, LoadKeepsLinksFifosFoldersAndOversizedFilesAside) {
  // Each case plants one non-regular or oversized object where load expects the config or the
  // credential, then checks for one WARN, the object moved aside, and a clean second start.
  const struct {
    const char* name;
    std::function<void(const fs::path& config, const fs::path& credential)> plant;
    std::string warning;  // up to the kept-aside path's time stamp
  } cases[] = {
      {"config linked to /dev/zero", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); },
       "desktop auth config load failed: read desktop auth config: {config} is a symbolic link, not a regular file"},
      {"config FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "desktop auth config load failed: read desktop auth config: {config} is a FIFO, not a regular file"},
      {"config folder", [](const fs::path& p, const fs::path&) { fs::create_directories(p / "inside"); },
       "desktop auth config load failed: read desktop auth config: {config} is a folder, not a regular file"},
      {"config past 1 MiB", [](const fs::path& p, const fs::path&) { write_file(p, std::string(1024 * 1024 + 1, ' ')); },
       "desktop auth config load failed: read desktop auth config: {config} is larger than 1048576 bytes"},
      {"credential FIFO", [](const fs::path&, const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "desktop refresh token load failed: read refresh token credential: {credential} is a FIFO, not a regular file"},
      {"credential linked to /dev/zero", [](const fs::path&, const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "desktop refresh token load failed: read refresh token credential: {credential} is a symbolic link, not a "
       "regular file"},
      {"credential folder", [](const fs::path&, const fs::path& p) { fs::create_directories(p / "inside"); },
       "desktop refresh token load failed: read refresh token credential: {credential} is a folder, not a regular "
       "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::TempDir dirs("tolv-desktop-auth-special");
    const fs::path config = dirs / "data" / "desktop-auth.json";
    const fs::path folder = dirs / "config" / "TOLV" / "credentials";
    const fs::path credential = folder / platform::credential_file_name(platform::credential_target("lumisk.desktop"));
    fs::create_directories(config.parent_path());
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    c.plant(config, credential);
    // Points the data and config folders into the temporary tree; all other variables read as
    // unset.
    const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "CORVAN_SERVICE_DATA_DIR") return (dirs / "data").string();
      if (name == "XDG_CONFIG_HOME") return (dirs / "config").string();
      return std::nullopt;
    };
    // Runs one full load under a WARN capture and returns its lines. It is called twice to compare
    // the first start with the next.
    const auto warnings = [&] {
      logging::CaptureSink capture(logging::Level::kWarn);
      auto auth = load_desktop_auth(state, std::nullopt, false, env);
      EXPECT_FALSE(run(auth->read_auth_state()).state().config);
      std::vector<std::string> lines;
      for (const auto& event : capture.events()) lines.push_back(event.message + ": " + event.field("error").value_or("-"));
      return lines;
    };
    // The placeholder in the expected text shows whether the case concerns the config file or the
    // credential.
    const bool about_config = c.warning.find("{config}") != std::string::npos;
    const fs::path planted = about_config ? config : credential;
    const std::string placeholder = about_config ? "{config}" : "{credential}";
    std::string expected = c.warning;
    expected.replace(expected.find(placeholder), placeholder.size(), planted.string());
    // The expected prefix stops where the time stamp of the kept-aside name begins, so starts_with
    // is used instead of equality.
    expected += "; kept aside as " + planted.string() + ".unreadable-";
    const auto first = warnings();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with(expected)) << first[0];
    // symlink_status does not follow links, so a link left in place would still count as existing
    // even if its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    EXPECT_EQ(warnings(), std::vector<std::string>{}) << "the next start finds nothing in the way";
    // A save into the freed place must succeed, showing nothing of the kept-aside object blocks
    // the next sign-in.
    EXPECT_TRUE(save_desktop_auth_config(config, config_for_issuer()));
  }
}

// A run killed inside a write leaves the temporary file; the next start removes the
// service's own, and nothing else.
TEST_F(DesktopAuthState, LoadRemovesTheTemporaryFilesOfAKilledWrite) {
  const fs::path data = home / "data";
  const fs::path folder = home / "config" / "TOLV" / "credentials";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // No process has pid_max's number or more.
  write_file(data / "desktop-auth.json.tmp-99999999", "{\"client_id\"");
  // The credential folder's temporary file of a killed write, whose removal is also expected.
  write_file(folder / "lumisk.json.tmp-99999999", "half a tok");
  write_file(data / "victim", "victim");
  // A link named like the config's temporary file, pointing at another file. It and its target
  // must both survive, with the target's contents unchanged.
  fs::create_symlink(data / "victim", data / "desktop-auth.json.tmp-99999998");
  // A temporary file of another file's write, which load leaves alone.
  write_file(data / "preferences.json.tmp-99999999", "another file's");
  const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "CORVAN_SERVICE_DATA_DIR") return data.string();
    if (name == "XDG_CONFIG_HOME") return (home / "config").string();
    return std::nullopt;
  };
  auto auth = load_desktop_auth(state, std::nullopt, false, env);
  std::set<std::string> left;
  for (const auto& dir : {data, folder}) {
    for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
  }
  // Only these three remain, so both planted temporaries of the service's own files were removed.
  EXPECT_EQ(left, (std::set<std::string>{"victim", "desktop-auth.json.tmp-99999998", "preferences.json.tmp-99999999"}));
  EXPECT_EQ(contents(data / "victim"), "victim");
}

TEST_F(DesktopAuthState, AnEmptyDataDirectoryVariableFallsBackToLocalAppData) {
  const platform::EnvLookup env = [this](std::string_view name) -> std::optional<std::string> {
    // Returned as present but empty. The expected path shows load treats it as unset and falls
    // back to XDG_DATA_HOME with a TOLV folder.
    if (name == "CORVAN_SERVICE_DATA_DIR") return std::string();
    if (name == "XDG_DATA_HOME") return home.path().string();
    if (name == "XDG_CONFIG_HOME") return (home / "config").string();
    return std::nullopt;
  };
  auto auth = load_desktop_auth(state, std::nullopt, false, env);
  EXPECT_EQ(auth->config_path(), home / "TOLV" / "desktop-auth.json");
}

// Two data folders (CORVAN_SERVICE_DATA_DIR), one credentials folder: a start over the other
// folder reads signed out and leaves the usual folder's token, and back on the usual folder
// the user is signed in and the token refreshes.
TEST_F(DesktopAuthState, AStartOverAnotherDataFolderKeepsTheSignIn) {
  const fs::path usual = home / "usual";
  const fs::path credentials = home / "config" / "TOLV" / "credentials";
  // The usual folder holds the configuration, and the shared credentials folder holds rt-1 bound
  // to that configuration.
  ASSERT_TRUE(save_desktop_auth_config(usual / "desktop-auth.json", config_for_issuer()));
  ASSERT_TRUE(platform::CredentialFileStore(credentials, platform::credential_target("lumisk.desktop"))
                  .save_refresh_token("rt-1", refresh_token_binding(config_for_issuer())));
  // Each start uses a fresh core state, so nothing of the previous start's publishing carries
  // over.
  const auto start_over = [&](const fs::path& data) {
    const platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "CORVAN_SERVICE_DATA_DIR") return data.string();
      if (name == "XDG_CONFIG_HOME") return (home / "config").string();
      return std::nullopt;
    };
    return load_desktop_auth(state::new_client_core_state(1, clock), std::nullopt, false, env);
  };
  logging::CaptureSink capture(logging::Level::kInfo);
  auto other = start_over(home / "other");
  EXPECT_EQ(other->status_watch().borrow(), DesktopIdentity{});
  EXPECT_FALSE(other->core_state().capture().capture_gate());
  // With no configuration in the other folder, a refresh is refused before any request, and the
  // stored token is left untouched.
  EXPECT_EQ(run(fresh_access_token(*other, 0, std::nullopt, true)).error(), "desktop oauth configuration is unavailable");

  auto back = start_over(usual);
  EXPECT_EQ(back->status_watch().borrow(), DesktopIdentity{.signed_in = true});
  // The issuer answers the refresh with a new access token for user-1.
  issuer.script("POST", "/tenant/oauth/token",
                control_plane::testing::ScriptedReply{
                    .status = 200, .body = R"({"access_token":")" + access_token_for("user-1", in(3600)) + "\"}"});
  const auto refreshed = run(fresh_access_token(*back, in(30), std::nullopt, false));
  ASSERT_TRUE(refreshed && *refreshed) << (refreshed ? "none" : refreshed.error());
  // The refresh request carries rt-1, proving the start over the other folder neither deleted nor
  // replaced the token.
  EXPECT_EQ(issuer.requests_to("POST", "/tenant/oauth/token").back().body,
            "grant_type=refresh_token&client_id=desktop-client&refresh_token=rt-1");
  EXPECT_EQ(capture.find("desktop refresh token discarded").size(), 0u);
}

// The three shapes of the sign-in and what applying each does to the state store.
TEST_F(DesktopAuthState, ApplyPublishesTheShapeToTheStateStore) {
  const std::uint64_t exp = in(3600);
  // The local-mode API session offered to make_auth in cases with local set.
  const auto local =
      std::make_shared<const state::ApiSession>(state::ApiSession::bearer("http://127.0.0.1:1", "local", {}));
  struct Case {
    const char* name;
    AuthState state;
    bool local;
    bool gate_open;
    std::optional<std::string> api_token;  // the API session's token; none: no session
    std::optional<std::string> report_user;
  };
  // A stored token with configuration but no session: signed in without a user.
  const AuthState token_stored{
      .config = config_for_issuer(), .session = std::nullopt, .install_id = std::nullopt, .signed_in = true};
  AuthState no_config = signed_in_state("user-1", exp);
  no_config.config.reset();
  // The API session follows this rule: a signed-in session with a configuration publishes its own
  // access token; otherwise the local session if any; otherwise none. The report user is set
  // whenever a session exists.
  const Case cases[] = {
      {"signed out", AuthState{}, false, false, std::nullopt, std::nullopt},
      {"signed out with a local session", AuthState{}, true, true, "local", std::nullopt},
      {"token stored", token_stored, false, true, std::nullopt, std::nullopt},
      {"token stored with a local session", token_stored, true, true, "local", std::nullopt},
      {"signed in", signed_in_state("user-1", exp), true, true, access_token_for("user-1", exp), "user-1"},
      {"signed in without a configuration", no_config, true, true, "local", "user-1"},
      {"signed in without a configuration or local session", no_config, false, true, std::nullopt, "user-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->capture().set_capture_gate(!c.gate_open);
    // A stale gate and API session are preset so every case shows apply replaced or cleared them.
    state->api().set_api_session("https://other.test", "stale", false, 0);
    auto auth = make_auth({}, c.local ? local : nullptr);
    auto status = subscribe_desktop_auth_status(*auth);
    auto messaging = auth->messaging_watch().subscribe();
    const DesktopIdentity identity = apply_desktop_session(*auth, c.state);
    EXPECT_EQ(identity, desktop_auth_status_view(c.state));
    EXPECT_EQ(state->capture().capture_gate(), c.gate_open);
    const auto api = state->api().current_api_session();
    EXPECT_EQ(api ? std::optional(api->access_token) : std::nullopt, c.api_token);
    // Base URL and expiry are checked only for the session built from the sign-in, not for the
    // local one.
    if (api && c.api_token != "local") {
      EXPECT_EQ(api->base_url, "https://api.test");
      EXPECT_EQ(api->expires_at, exp);
    }
    // The session registry's user id follows the applied session, empty when there is none.
    EXPECT_EQ(state->sessions().session_registry().lock()->user_id(), c.report_user);
    EXPECT_TRUE(status.has_changed());
    EXPECT_EQ(status.borrow(), identity);
    EXPECT_EQ(messaging.borrow(), identity);
  }
}

TEST_F(DesktopAuthState, ApplyWakesTheWatchesEvenWhenNothingChanged) {
  auto auth = make_auth();
  const AuthState signed_in = signed_in_state("user-1", in(60));
  apply_desktop_session(*auth, signed_in);
  state::test::LatenessFactoryProbe probe;
  // The probe's factory makes the recorder that publishing an active route creates, so the test
  // can see when that recorder is closed.
  state->sessions().set_lateness_recorder_factory(probe.factory());
  state->sessions().publish_active_route_state(state::test::route_record("s1", state::kActiveRouteOverlay),
                                               state::test::kServer);
  const auto recorder = state->sessions().lateness_recorder();
  auto status = subscribe_desktop_auth_status(*auth);
  // Applying an identical state still marks the watch changed.
  apply_desktop_session(*auth, signed_in);
  EXPECT_TRUE(status.has_changed());
  EXPECT_FALSE(recorder->is_closed()) << "the same user: nothing of the user's evidence is dropped";
  // A different user closes the recorder the earlier user's route created.
  apply_desktop_session(*auth, signed_in_state("user-2", in(60)));
  EXPECT_TRUE(recorder->is_closed()) << "another user starts over";
}

TEST_F(DesktopAuthState, SaveReplacesTheFileAtomically) {
  const fs::path path = home / "data" / "nested" / "desktop-auth.json";
  const PersistedAuthConfig config = config_for_issuer();
  // A first save leaves an existing file, so the second save has one to replace.
  ASSERT_TRUE(save_desktop_auth_config(path, config_for_issuer("/first")));
  // The old file goes only by being renamed over: no moment without one.
  const platform::Fd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // The watch is added after the first save, so only the second save's deletions and move-ins are
  // recorded.
  ASSERT_GE(::inotify_add_watch(events.get(), path.parent_path().c_str(), IN_DELETE | IN_MOVED_TO), 0);
  ASSERT_TRUE(save_desktop_auth_config(path, config));
  std::vector<std::string> seen;
  alignas(inotify_event) char buffer[4096];
  // The descriptor is non-blocking, so the loop drains queued events and stops when read returns
  // -1 because nothing is left.
  for (ssize_t n; (n = ::read(events.get(), buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      seen.push_back(std::string((event->mask & IN_DELETE) != 0 ? "deleted " : "renamed to ") + event->name);
      // Each record is the fixed header followed by len bytes of name padding, so the next record
      // starts after both.
      at += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_EQ(seen, std::vector<std::string>{"renamed to desktop-auth.json"});
  EXPECT_EQ(contents(path), encode_persisted_auth_config(config));
  // Exactly one entry remains in the folder, so no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  // The user's alone: the folders it made and the file.
  EXPECT_EQ(fs::status(home / "data").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing is written that the next start would refuse to read.
  PersistedAuthConfig huge = config;
  // A 1 MiB client id makes the encoded file larger than the 1 MiB load limit. Save refuses with
  // errno 27 and the old file stays.
  huge.client_id.assign(1024 * 1024, 'c');
  EXPECT_EQ(save_desktop_auth_config(path, huge).error(), "write desktop auth config: File too large (os error 27)");
  EXPECT_EQ(contents(path), encode_persisted_auth_config(config));

  EXPECT_EQ(save_desktop_auth_config(std::nullopt, config).error(), "desktop auth config directory is unavailable");
  // A bare file name has no parent folder to create or rename within.
  EXPECT_EQ(save_desktop_auth_config(fs::path("desktop-auth.json"), config).error(),
            "desktop auth config path has no parent");
  write_file(home / "data" / "plain-file", "x");
  // A regular file where a folder is needed makes folder creation fail with errno 17.
  EXPECT_EQ(save_desktop_auth_config(home / "data" / "plain-file" / "desktop-auth.json", config).error(),
            "create desktop auth config dir: File exists (os error 17)");

  // A failure leaves the old file as it was.
  fs::create_directory(platform::atomic_temp_path(path));
  // A folder at the temporary path makes the write fail with errno 21 before any rename, so the
  // old file is kept.
  EXPECT_EQ(save_desktop_auth_config(path, config_for_issuer("/other")).error(),
            "write desktop auth config: Is a directory (os error 21)");
  EXPECT_EQ(contents(path), encode_persisted_auth_config(config));
  fs::remove(platform::atomic_temp_path(path));

  // A folder in the file's place is kept aside, contents and all, and the file written.
  const fs::path directory_target = home / "data" / "dir" / "desktop-auth.json";
  // A folder with contents where the file belongs, to be moved aside whole rather than deleted.
  fs::create_directories(directory_target / "inside");
  ASSERT_TRUE(save_desktop_auth_config(directory_target, config));
  EXPECT_EQ(contents(directory_target), encode_persisted_auth_config(config));
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(directory_target.parent_path())) {
    if (entry.path() != directory_target) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  // The one other entry is the moved folder, whose name starts with the file's name plus
  // ".unreadable-", and its contents are still inside.
  EXPECT_TRUE(kept[0].filename().string().starts_with("desktop-auth.json.unreadable-")) << kept[0];
  EXPECT_TRUE(fs::is_directory(kept[0] / "inside"));
}

// The new token goes in bound to its configuration; a roll-back puts back the previous
// token with the binding it had.
TEST_F(DesktopAuthState, PersistRollsTheCredentialBackWhenTheFileFails) {
  const PersistedAuthConfig config = config_for_issuer();
  const std::string binding = refresh_token_binding(config);
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    bool load_fails;
    bool save_fails;
    bool file_fails;
    bool restore_fails;
    const char* error;  // nullptr: success
    std::optional<std::string> stored;
    std::string comment;
    std::vector<std::string> calls;
  };
  const std::string file_error = "write desktop auth config: Is a directory (os error 21)";
  const std::string restore_error = file_error + "; restore previous refresh token: store down";
  // Calls record the store's sequence. After a file failure, a previous token is saved back and a
  // missing one is deleted. If that restore fails too, both errors are joined and the new token
  // stays.
  const Case cases[] = {
      {"stored", "old", false, false, false, false, nullptr, "new", binding, {"load", "save"}},
      {"load fails", "old", true, false, false, false, "store down", "old", "old binding", {"load"}},
      {"save fails", "old", false, true, false, false, "store down", "old", "old binding", {"load", "save"}},
      {"file fails: previous token back", "old", false, false, true, false, file_error.c_str(), "old", "old binding",
       {"load", "save", "save"}},
      {"file fails: new token deleted", std::nullopt, false, false, true, false, file_error.c_str(), std::nullopt, "",
       {"load", "save", "delete"}},
      {"file and roll-back fail", std::nullopt, false, false, true, true, restore_error.c_str(), "new", binding,
       {"load", "save", "delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous token, if any, carries the comment "old binding", so each case shows whether
    // the old binding was restored with it.
    store->set_token(c.previous, c.previous ? "old binding" : "");
    store->clear_calls();
    store->fail_load(c.load_fails ? std::optional<std::string>("store down") : std::nullopt);
    store->fail_save(c.save_fails ? std::optional<std::string>("store down") : std::nullopt);
    store->fail_delete(c.restore_fails ? std::optional<std::string>("store down") : std::nullopt);
    auto auth = make_auth();
    // Removing the data folder means a failed case must leave no config file at all.
    fs::remove_all(home / "data");
    // A folder at the temporary path makes the config write fail after the credential was saved,
    // forcing the roll-back path.
    if (c.file_fails) fs::create_directories(platform::atomic_temp_path(*auth->config_path()));
    const auto persisted = persist_installed_session(*auth, config, "new");
    if (c.error == nullptr) {
      EXPECT_TRUE(persisted) << persisted.error();
      EXPECT_EQ(contents(*auth->config_path()), encode_persisted_auth_config(config));
    } else {
      EXPECT_EQ(persisted.error(), c.error);
      EXPECT_FALSE(fs::exists(*auth->config_path()));
    }
    // Load failures are cleared so token() and comment() read the final stored values.
    store->fail_load(std::nullopt);
    EXPECT_EQ(store->token(), c.stored);
    EXPECT_EQ(store->comment(), c.comment);
    EXPECT_EQ(store->calls(), c.calls);
  }
}

// The binding tells issuers and clients apart, and only the two texts requests are sent with count.
TEST(RefreshTokenBinding, NamesTheIssuerAndTheClient) {
  const PersistedAuthConfig a{.client_id = "a-1",
                              .issuer_url = "https://a.test/t",
                              .redirect_uri = "app://cb",
                              .scopes = "openid",
                              .api_base_url = "https://api.test"};
  const std::string binding = refresh_token_binding(a);
  EXPECT_TRUE(binding.starts_with("issuer-client-sha256:")) << binding;
  // 21 is the length of the prefix "issuer-client-sha256:", followed by 64 more characters.
  EXPECT_EQ(binding.size(), 21u + 64u);
  PersistedAuthConfig other_scopes = a;
  other_scopes.scopes = "openid offline_access";
  other_scopes.redirect_uri = "";
  other_scopes.api_base_url = "https://api2.test";
  // Changing scopes, redirect URI and API URL leaves the binding unchanged; only issuer and client
  // count.
  EXPECT_EQ(refresh_token_binding(other_scopes), binding);
  PersistedAuthConfig other_issuer = a;
  other_issuer.issuer_url = "https://b.test/t";
  PersistedAuthConfig other_client = a;
  other_client.client_id = "b-1";
  // The same bytes cut elsewhere between the two texts.
  PersistedAuthConfig shifted = a;
  shifted.issuer_url = "https://a.test/ta";
  shifted.client_id = "-1";
  for (const auto& config : {other_issuer, other_client, shifted}) EXPECT_NE(refresh_token_binding(config), binding);
  EXPECT_EQ(refresh_token_binding(std::nullopt), kUnknownIssuerBinding);

  EXPECT_FALSE(refresh_token_bound_elsewhere({.token = "rt", .comment = binding}, a));
  // An empty comment belongs to an earlier build's token and is accepted under any configuration.
  EXPECT_FALSE(refresh_token_bound_elsewhere({.token = "rt", .comment = ""}, a)) << "an earlier build's token";
  EXPECT_TRUE(refresh_token_bound_elsewhere({.token = "rt", .comment = binding}, other_client));
  // A token bound to no known configuration counts as bound elsewhere even against a real one.
  EXPECT_TRUE(refresh_token_bound_elsewhere({.token = "rt", .comment = std::string(kUnknownIssuerBinding)}, a));
}

TEST_F(DesktopAuthState, DeactivationTargetIsKeptWhenNoneIsHandedOver) {
  auto auth = make_auth();
  auto messaging = std::make_shared<test::FakeMessagingDeactivation>();
  const desktop_messaging::DeactivationStore store_a{.path = "/a/deactivations.sqlite", .messaging_scope = "prod:k"};
  auth->set_deactivation_target(store_a, messaging);
  // Handing over no store and no messaging leaves the earlier target and keeps deactivation
  // enabled.
  auth->set_deactivation_target(std::nullopt, nullptr);
  EXPECT_TRUE(auth->deactivation_enabled());
  EXPECT_EQ(auth->deactivation_target().store, store_a);
  EXPECT_EQ(auth->deactivation_target().messaging, messaging);
}

}  // namespace
}  // namespace tolv::desktop_auth
