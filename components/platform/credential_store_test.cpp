#include "platform/credential_store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/atomic_file.hpp"
#include "util/temp_dir.hpp"

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a load gives, as one text: the token, "<none>" or "error: <text>"; a comment
// follows the token after " # ". What the load kept aside comes first, "kept aside: <text> | ".
std::string loaded(const RefreshTokenStore& store) {
  const auto found = store.load_refresh_token();
  if (!found) return "error: " + found.error();
  const std::string told = found->kept_aside ? "kept aside: " + *found->kept_aside + " | " : "";
  if (!found->stored) return told + "<none>";
  const StoredRefreshToken& stored = *found->stored;
  return told + (stored.comment.empty() ? stored.token : stored.token + " # " + stored.comment);
}

// The entries of `folder` kept aside for `name`.
std::vector<fs::path> kept_aside(const fs::path& folder, const fs::path& name) {
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(name.filename().string() + ".unreadable-")) {
      kept.push_back(entry.path());
    }
  }
  return kept;
}

class CredentialStore : public ::testing::Test {
 protected:
  std::shared_ptr<RefreshTokenStore> store_for(std::string_view app_id) const {
    return new_refresh_token_store(app_id, env_of({{"XDG_CONFIG_HOME", config_.path().string()},
                                                   {"CORVAN_SERVICE_DATA_DIR", data_.path().string()}}));
  }
  fs::path folder() const { return config_ / "TOLV" / "credentials"; }

  util::TempDir config_{"tolv-credentials"};
  util::TempDir data_{"tolv-credentials-data"};
};

TEST(CredentialFileName, KeepsOnlyFileNameSafeBytes) {
  EXPECT_EQ(credential_file_name(credential_target("lumisk.desktop")), "lumisk.desktop%2Fclerk-oauth-refresh-token");
  EXPECT_EQ(credential_file_name("a b/..\\\xC3\xA9%_-Z9"), "a%20b%2F..%5C%C3%A9%25_-Z9");
}

TEST_F(CredentialStore, KeepsTheTokenAndItsCommentInOneOwnerOnlyFileOutsideTheDataDirectory) {
  auto store = store_for("lumisk.desktop");
  EXPECT_EQ(loaded(*store), "<none>") << "nothing stored yet";
  EXPECT_TRUE(store->delete_refresh_token()) << "deleting nothing succeeds";

  ASSERT_TRUE(store->save_refresh_token("rt-\xC3\xA9-1", "bound to A"));
  const fs::path file = folder() / "lumisk.desktop%2Fclerk-oauth-refresh-token";
  EXPECT_EQ(contents(file), "\xFF" "bound to A\nrt-\xC3\xA9-1");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1)
      << "no temporary file left beside it";
  EXPECT_TRUE(fs::is_empty(data_.path()));
  EXPECT_EQ(loaded(*store), "rt-\xC3\xA9-1 # bound to A");

  // What would not read back as a token is not written.
  for (const std::string& bad : {std::string(), std::string(" \t\n"), std::string("rt\0x", 4), std::string("rt\xC3")}) {
    EXPECT_EQ(store->save_refresh_token(bad, "c").error(), "write refresh token credential: Invalid argument (os error 22)");
  }
  EXPECT_EQ(loaded(*store), "rt-\xC3\xA9-1 # bound to A");

  auto other = store_for("lumisk.desktop.dev");
  ASSERT_TRUE(other->save_refresh_token("dev-token", "dev"));
  EXPECT_EQ(loaded(*store), "rt-\xC3\xA9-1 # bound to A");
  ASSERT_TRUE(store->delete_refresh_token());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(loaded(*store), "<none>");
  EXPECT_EQ(loaded(*other), "dev-token # dev");
}

// What an earlier build wrote (the secret alone) reads as a token without a comment, and
// the first byte of the commented form tells the two apart. Each form is read, changed (bound
// anew) and written, and reads back as written; written back unchanged, it reads the same.
// A token holding a line feed or beginning as a comment is none in either form: it would
// be read with a comment's line in it, and sent under another configuration's binding.
TEST_F(CredentialStore, EachFormReadChangedAndWrittenReadsBackAsWritten) {
  const std::string damaged = "kept aside: refresh token credential is damaged: ";
  const struct {
    const char* name;
    std::string bytes;
    std::string load;  // as loaded() tells it; kept aside: up to "; kept aside as"
  } cases[] = {
      {"an earlier build's token", "rt-1", "rt-1"},
      {"an earlier build's token holding a blank, a CR and UTF-8", "rt 1\r\xC3\xA9", "rt 1\r\xC3\xA9"},
      {"a comment", "\xFF" "c\nrt-1", "rt-1 # c"},
      {"an empty comment, as a restored earlier token is written", "\xFF\nrt-1", "rt-1"},
      {"a binding", "\xFF" "issuer-client-sha256:ab\nrt-1", "rt-1 # issuer-client-sha256:ab"},
      {"a line feed in the token", "\xFF" "c\nr\nt", damaged + "its token holds a line feed"},
      {"a token that begins as a comment", "\xFF" "c\nissuer-client-x", damaged + "its token begins as a comment"},
      {"an empty comment, then another configuration's binding and token",
       "\xFF\nissuer-client-sha256:other\nRT-OTHER", damaged + "its token holds a line feed"},
  };
  CredentialFileStore store(folder(), credential_target("app"));
  const fs::path file = *store.file();
  ASSERT_TRUE(store.save_refresh_token("first", ""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& copy : kept_aside(folder(), file)) fs::remove(copy);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    const auto found = store.load_refresh_token();
    ASSERT_TRUE(found) << found.error();
    if (!found->stored) {
      // Read as missing, kept aside, and never written back as it would have read.
      ASSERT_TRUE(found->kept_aside);
      EXPECT_TRUE(("kept aside: " + *found->kept_aside).starts_with(c.load + "; kept aside as ")) << *found->kept_aside;
      EXPECT_EQ(kept_aside(folder(), file).size(), 1u);
      EXPECT_EQ(loaded(store), "<none>");
      const std::size_t token_at = c.bytes.find('\n');
      const std::string token = c.bytes.front() == '\xFF' ? c.bytes.substr(token_at + 1) : c.bytes;
      EXPECT_EQ(store.save_refresh_token(token, "").error(),
                "write refresh token credential: Invalid argument (os error 22)");
      EXPECT_EQ(loaded(store), "<none>");
      continue;
    }
    EXPECT_EQ(loaded(store), c.load);
    const StoredRefreshToken read = *found->stored;
    ASSERT_TRUE(store.save_refresh_token(read.token, read.comment));
    EXPECT_EQ(contents(file), "\xFF" + read.comment + "\n" + read.token);
    EXPECT_EQ(loaded(store), c.load) << "written back unchanged, it reads the same";
    ASSERT_TRUE(store.save_refresh_token(read.token, "issuer-client-sha256:new"));
    EXPECT_EQ(loaded(store), read.token + " # issuer-client-sha256:new");
  }
  // A comment of two lines would run into the token: refused, and the stored one stays.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "rt-1";
  EXPECT_EQ(store.save_refresh_token("rt-2", "a\nb").error(),
            "write refresh token credential: Invalid argument (os error 22)");
  EXPECT_EQ(loaded(store), "rt-1");
  // The cap is the whole file's: the comment and the two bytes of the form count.
  EXPECT_EQ(store.save_refresh_token(std::string(1024 * 1024 - 3, 'r'), "cc").error(),
            "write refresh token credential: File too large (os error 27)");
  ASSERT_TRUE(store.save_refresh_token(std::string(1024 * 1024 - 3, 'r'), "c"));
  EXPECT_EQ(fs::file_size(file), 1024u * 1024u);
  EXPECT_EQ(loaded(store), std::string(1024 * 1024 - 3, 'r') + " # c");
}

// A backup restore, a "chmod -R" or a run as another user leaves the credentials folder
// wider open, linked elsewhere or not a folder at all: the first load, save or delete puts
// it right, and the next save works.
TEST_F(CredentialStore, PutsRightWhatIsInTheFoldersPlace) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path& folder)> plant;
    std::optional<fs::file_type> kept;  // none: nothing kept aside, the folder itself stays
    bool root_only;
    std::string what = "";  // how a load tells of it
  };
  const Kind kinds[] = {
      {"this user's folder opened to others",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         std::ofstream(folder / credential_file_name(credential_target("app")), std::ios::binary) << "mine";
         ::chmod(folder.c_str(), 0755);
       },
       std::nullopt, false},
      {"a link to another folder",
       [](const fs::path& folder) {
         const fs::path elsewhere = folder.parent_path() / "elsewhere";
         fs::create_directories(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         std::ofstream(elsewhere / credential_file_name(credential_target("app"))) << "planted";
         fs::create_directory_symlink("elsewhere", folder);
       },
       fs::file_type::symlink, false, "a symbolic link"},
      {"a file",
       [](const fs::path& folder) {
         fs::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
       },
       fs::file_type::regular, false, "a file"},
      {"a FIFO",
       [](const fs::path& folder) {
         fs::create_directories(folder.parent_path());
         ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0);
       },
       fs::file_type::fifo, false, "a FIFO"},
      {"another user's folder",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         std::ofstream(folder / credential_file_name(credential_target("app"))) << "theirs";
         ::chmod(folder.c_str(), 0700);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       fs::file_type::directory, true, "another user's folder"},
  };
  for (const Kind& kind : kinds) {
    if (kind.root_only && ::geteuid() != 0) continue;  // only root can give a folder away
    for (const std::string first : {"load", "save", "delete"}) {
      SCOPED_TRACE(std::string(kind.name) + ", first a " + first);
      util::TempDir home("tolv-credentials-folder");
      const fs::path folder = home / "TOLV" / "credentials";
      kind.plant(folder);
      CredentialFileStore store(folder, credential_target("app"));
      if (first == "load") {
        const std::string load = loaded(store);
        if (kind.kept) {
          // Told once, and nothing of ours is in another's place.
          EXPECT_TRUE(load.starts_with("kept aside: read refresh token credential: " + folder.string() + " is " +
                                       kind.what + "; kept aside as " + folder.string() + ".unreadable-"))
              << load;
          EXPECT_TRUE(load.ends_with(" | <none>")) << load;
          EXPECT_EQ(loaded(store), "<none>");
        } else {
          EXPECT_EQ(load, "mine");
        }
      } else if (first == "save") {
        ASSERT_TRUE(store.save_refresh_token("new", "c"));
      } else {
        ASSERT_TRUE(store.delete_refresh_token());
      }
      // A save stores a new token: what was kept aside, and any token in it, goes.
      const auto kept = kept_aside(home / "TOLV", folder);
      ASSERT_EQ(kept.size(), kind.kept && first != "save" ? 1u : 0u);
      if (!kept.empty()) {
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), *kind.kept);
      }
      ASSERT_TRUE(store.save_refresh_token("next", "c"));
      EXPECT_EQ(loaded(store), "next # c");
      EXPECT_EQ(kept_aside(home / "TOLV", folder).size(), 0u);
      if (fs::exists(home / "TOLV" / "elsewhere")) {
        EXPECT_EQ(contents(home / "TOLV" / "elsewhere" / credential_file_name(credential_target("app"))), "planted")
            << "never written through the link";
      }
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
}

// Whatever in the credential's place does not read as a credential of ours (a kind of file
// that is not one, another user's file, a file cut short, overwritten or not UTF-8, one
// that holds no token, a commented form that lost its first byte): the load that finds it
// tells of it once, keeps it aside and finds nothing; the next save works and takes the
// copy with it.
TEST_F(CredentialStore, KeepsAsideWhatCannotBeReadAsACredential) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    std::string told;  // what the first load tells ("{file}": the credential's path), up to "; kept aside as"
    bool root_only = false;
  };
  const auto bytes = [](std::string content) {
    return [content](const fs::path& file) { std::ofstream(file, std::ios::binary) << content; };
  };
  const std::string bound = "\xFF" "issuer-client-sha256:0123456789abcdef\nRT-live-token";
  const std::string damaged = "refresh token credential is damaged: ";
  const Case cases[] = {
      {"a symbolic link",
       [](const fs::path& file) {
         std::ofstream(file.parent_path() / "target") << "planted";
         fs::create_symlink("target", file);
       },
       "read refresh token credential: {file} is a symbolic link, not a regular file"},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "read refresh token credential: {file} is a FIFO, not a regular file"},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); },
       "read refresh token credential: {file} is a folder, not a regular file"},
      {"past 1 MiB", bytes(std::string(1024 * 1024 + 1, 'r')),
       "read refresh token credential: {file} is larger than 1048576 bytes"},
      {"another user's file",
       [](const fs::path& file) {
         std::ofstream(file, std::ios::binary) << "theirs";
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       "read refresh token credential: {file} belongs to another user", true},
      {"empty", bytes(""), damaged + "it is empty"},
      {"NULs", bytes(std::string(64, '\0')), damaged + "it holds no token"},
      {"cut in half", bytes(bound.substr(0, bound.size() / 2)), damaged + "its comment ends without a line feed"},
      {"0xFF alone", bytes("\xFF"), damaged + "its comment ends without a line feed"},
      {"0xFF and a line feed", bytes("\xFF\n"), damaged + "it holds no token"},
      {"a comment without a token", bytes(bound.substr(0, bound.find('\n') + 1)), damaged + "it holds no token"},
      {"a blank token", bytes("\xFF" "c\n \t"), damaged + "it holds no token"},
      {"a NUL in the token", bytes(std::string("\xFF" "c\nrt\0x", 7)), damaged + "it holds no token"},
      {"a token alone holding a line feed", bytes("rt-1\n"), damaged + "a token without a comment holds a line feed"},
      {"a token alone beginning as a comment", bytes("issuer-client-unknown"),
       damaged + "a token without a comment begins as a comment"},
      {"a commented form that lost its first byte", bytes(bound.substr(1)),
       damaged + "a token without a comment holds a line feed"},
      {"a token alone not UTF-8", bytes("RT\xC3(X"),
       "refresh token credential is not utf-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"a comment not UTF-8", bytes("\xFFRT\xC3(X\nrt"),
       "refresh token credential is not utf-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"a token not UTF-8", bytes("\xFF" "c\nrt\xFE"),
       "refresh token credential is not utf-8: invalid utf-8 sequence of 1 bytes from index 5"},
      {"cut inside a character", bytes("ab\xE2\x82"),
       "refresh token credential is not utf-8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const Case& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;  // only root can give a file away
    SCOPED_TRACE(c.name);
    util::TempDir home("tolv-credentials-case");
    const fs::path folder = home / "TOLV" / "credentials";
    const fs::path file = folder / credential_file_name(credential_target("app"));
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    c.plant(file);
    CredentialFileStore store(folder, credential_target("app"));
    std::string told = "kept aside: " + c.told + "; kept aside as {file}.unreadable-";
    for (std::size_t at; (at = told.find("{file}")) != std::string::npos;) told.replace(at, 6, file.string());
    const std::string first = loaded(store);
    EXPECT_TRUE(first.starts_with(told)) << first;
    EXPECT_TRUE(first.ends_with(" | <none>")) << first;
    // Out of the way of every later read and write, and still there to look at until a save.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_EQ(kept_aside(folder, file).size(), 1u);
    EXPECT_EQ(loaded(store), "<none>") << "told once";
    const auto saved = store.save_refresh_token("new", "c");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(loaded(store), "new # c");
    EXPECT_EQ(kept_aside(folder, file).size(), 0u) << "a token in it is spent";
    const auto removed = store.delete_refresh_token();
    EXPECT_TRUE(removed) << removed.error();
    EXPECT_EQ(loaded(store), "<none>");
  }
}

// Planted in the credential's place while the service runs: a save or a delete moves it
// aside and does its work, never through it.
TEST_F(CredentialStore, ALinkFifoOrFolderInTheCredentialsPlaceIsKeptAsideByASaveOrDelete) {
  const struct {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    fs::file_type type;
  } kinds[] = {
      {"a link", [this](const fs::path& file) { fs::create_symlink(config_ / "victim", file); },
       fs::file_type::symlink},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); }, fs::file_type::directory},
  };
  std::ofstream(config_ / "victim") << "victim";
  auto store = store_for("app");
  ASSERT_TRUE(store->save_refresh_token("first", ""));
  const fs::path file = folder() / credential_file_name(credential_target("app"));
  for (const auto& kind : kinds) {
    for (const bool save : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (save ? ", then a save" : ", then a delete"));
      fs::remove(file);
      kind.plant(file);
      const auto done = save ? store->save_refresh_token("new", "") : store->delete_refresh_token();
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(loaded(*store), save ? "new" : "<none>");
      // A save stores a token: the copy it kept aside goes with the tokens it may hold.
      const auto kept = kept_aside(folder(), file);
      ASSERT_EQ(kept.size(), save ? 0u : 1u);
      if (!save) {
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), kind.type);
        fs::remove_all(kept[0]);
      }
    }
  }
  EXPECT_EQ(contents(config_ / "victim"), "victim");
}

// Kept-aside copies of the credential and of its folder may hold a token that was live: the
// next token stored removes them, a folder with all it holds, never through a link nor
// anything that is not such a copy.
TEST_F(CredentialStore, ATokenKeptAsideNeverOutlivesTheNextOneStored) {
  auto store = store_for("app");
  const fs::path file = folder() / credential_file_name(credential_target("app"));
  const fs::path victim = config_ / "victim";
  fs::create_directories(victim / "inside");
  std::ofstream(victim / "inside" / "keep") << "victim";
  // A folder that held a live token, and what else one may hold, set aside as a load finds
  // it. Written by hand: a save would take the earlier copies away.
  const auto set_aside_a_folder = [&](int n) {
    fs::create_directories(folder() / "deep" / "deeper");
    std::ofstream(file, std::ios::binary) << "\xFF" "c\nRT-live-" << n;
    std::ofstream(folder() / "deep" / "deeper" / "token") << "RT-deep";
    fs::create_directory_symlink(victim, folder() / "deep" / "to-victim");
    fs::create_symlink(victim / "inside" / "keep", folder() / "to-file");
    ASSERT_EQ(::mkfifo((folder() / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(keep_aside(folder()));
  };
  // The credential's own copies: a file and a folder.
  fs::create_directories(folder());
  std::ofstream(file, std::ios::binary) << "\xFF" "c\nRT-file";
  ASSERT_TRUE(keep_aside(file));
  fs::create_directories(file / "inside");
  std::ofstream(file / "inside" / "token") << "RT-folder";
  ASSERT_TRUE(keep_aside(file));
  ASSERT_EQ(kept_aside(folder(), file).size(), 2u);
  fs::rename(folder(), config_ / "TOLV" / "credentials-copies");
  for (int n = 0; n < 5; ++n) set_aside_a_folder(n);
  fs::rename(config_ / "TOLV" / "credentials-copies", folder());
  // Not copies of this credential or this folder: they stay.
  const std::vector<fs::path> others = {config_ / "TOLV" / "credentials.unreadable-notes",
                                        config_ / "TOLV" / "credentials-old",
                                        folder() / "other%2Fapp.unreadable-20260101T000000.000Z"};
  for (const fs::path& other : others) std::ofstream(other) << "other";
  // At least the newest three and the "notes".
  ASSERT_GE(kept_aside(config_ / "TOLV", folder()).size(), 4u);

  ASSERT_TRUE(store->save_refresh_token("RT-new", "c"));
  EXPECT_EQ(kept_aside(config_ / "TOLV", folder()), std::vector<fs::path>{others[0]});
  EXPECT_EQ(kept_aside(folder(), file), std::vector<fs::path>{});
  for (const fs::path& other : others) EXPECT_EQ(contents(other), "other");
  EXPECT_EQ(contents(victim / "inside" / "keep"), "victim") << "no link followed";
  EXPECT_EQ(loaded(*store), "RT-new # c");

  // A user's "chown -R" of the folder, fifty times, each followed by a sign-in that stores a
  // token: the load before it keeps the folder aside, the save takes the copy away.
  if (::geteuid() != 0) return;  // only root can give a folder away
  for (int n = 0; n < 50; ++n) {
    for (const auto& entry : fs::recursive_directory_iterator(folder())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::lchown(folder().c_str(), 65534, 65534), 0);
    EXPECT_TRUE(loaded(*store).ends_with(" | <none>"));
    ASSERT_TRUE(store->save_refresh_token("RT-" + std::to_string(n), "c"));
    ASSERT_EQ(kept_aside(config_ / "TOLV", folder()).size(), 1u) << "the \"notes\" alone";
  }
}

// A write cut short by a kill leaves its temporary file; the next start's store removes
// it once the folder is closed to others again, and never through a link.
TEST_F(CredentialStore, AStartRemovesTheTemporaryFilesOfAKilledWrite) {
  ASSERT_TRUE(store_for("lumisk.desktop")->save_refresh_token("rt", ""));
  const fs::path file = folder() / credential_file_name(credential_target("lumisk.desktop"));
  // No process has pid_max's number or more.
  const fs::path orphan = folder() / "lumisk.json.tmp-99999999";
  ASSERT_EQ(atomic_temp_path(file).filename().string().rfind("lumisk.json.tmp-", 0), 0u);
  std::ofstream(orphan) << "half a token";
  ::chmod(folder().c_str(), 0750);
  EXPECT_EQ(loaded(*store_for("lumisk.desktop")), "rt");
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_FALSE(fs::exists(orphan));

  // The folder linked to one that holds a temporary of the same name: it is not ours to clean.
  const fs::path elsewhere = config_ / "elsewhere";
  fs::rename(folder(), elsewhere);
  std::ofstream(elsewhere / orphan.filename()) << "half a token";
  fs::create_directory_symlink(elsewhere, folder());
  const std::string load = loaded(*store_for("lumisk.desktop"));
  EXPECT_TRUE(load.starts_with("kept aside: read refresh token credential: " + folder().string() +
                               " is a symbolic link; kept aside as "))
      << load;
  EXPECT_TRUE(load.ends_with(" | <none>")) << load;
  EXPECT_TRUE(fs::exists(elsewhere / orphan.filename()));
  EXPECT_EQ(contents(elsewhere / file.filename()), "\xFF\nrt");
}

TEST(CredentialStoreWithoutAFolder, HoldsNothingAndCannotSave) {
  auto store = new_refresh_token_store("app", env_of({}));
  EXPECT_EQ(loaded(*store), "<none>");
  EXPECT_TRUE(store->delete_refresh_token());
  EXPECT_EQ(store->save_refresh_token("t", "").error(),
            "write refresh token credential: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolv::platform
