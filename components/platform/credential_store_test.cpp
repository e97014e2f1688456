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
// follows the token after " # ".
std::string loaded(const RefreshTokenStore& store) {
  const auto stored = store.load_refresh_token();
  if (!stored) return "error: " + stored.error();
  if (!*stored) return "<none>";
  return (*stored)->comment.empty() ? (*stored)->token : (*stored)->token + " # " + (*stored)->comment;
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

  ASSERT_TRUE(store->save_refresh_token("", ""));
  EXPECT_EQ(loaded(*store), "") << "an empty token is not none";

  auto other = store_for("lumisk.desktop.dev");
  ASSERT_TRUE(other->save_refresh_token("dev-token", "dev"));
  EXPECT_EQ(loaded(*store), "");
  ASSERT_TRUE(store->delete_refresh_token());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(loaded(*store), "<none>");
  EXPECT_EQ(loaded(*other), "dev-token # dev");
}

// What an earlier build wrote (the secret alone) reads as a token without a comment, and
// the first byte of the commented form tells the two apart.
TEST_F(CredentialStore, ReadsBothFormsOfTheFile) {
  const struct {
    const char* name;
    std::string bytes;
    std::string load;
  } cases[] = {
      {"an earlier build's token", "rt-1", "rt-1"},
      {"an earlier build's empty token", "", ""},
      {"a comment", "\xFF" "c\nrt-1", "rt-1 # c"},
      {"an empty comment", "\xFF\nrt-1", "rt-1"},
      {"a line feed in the token", "\xFF" "c\nr\nt", "r\nt # c"},
      {"the leading byte without a line feed", "\xFF" "c rt-1",
       "error: refresh token credential is not utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a bad byte in the token", "\xFF" "c\nrt\xFE",
       "error: refresh token credential is not utf-8: invalid utf-8 sequence of 1 bytes from index 5"},
      {"a bad byte in the comment", "\xFF\xC3\nrt",
       "error: refresh token credential is not utf-8: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  auto store = store_for("app");
  ASSERT_TRUE(store->save_refresh_token("first", ""));
  const fs::path file = folder() / credential_file_name(credential_target("app"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(loaded(*store), c.load);
  }
  // A comment of two lines would run into the token: refused, and the stored one stays.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "rt-1";
  EXPECT_EQ(store->save_refresh_token("rt-2", "a\nb").error(),
            "write refresh token credential: Invalid argument (os error 22)");
  EXPECT_EQ(loaded(*store), "rt-1");
  // The cap is the whole file's: the comment and the two bytes of the form count.
  EXPECT_EQ(store->save_refresh_token(std::string(1024 * 1024 - 3, 'r'), "cc").error(),
            "write refresh token credential: File too large (os error 27)");
  ASSERT_TRUE(store->save_refresh_token(std::string(1024 * 1024 - 3, 'r'), "c"));
  EXPECT_EQ(fs::file_size(file), 1024u * 1024u);
  EXPECT_EQ(loaded(*store), std::string(1024 * 1024 - 3, 'r') + " # c");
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
       fs::file_type::symlink, false},
      {"a file",
       [](const fs::path& folder) {
         fs::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
       },
       fs::file_type::regular, false},
      {"a FIFO",
       [](const fs::path& folder) {
         fs::create_directories(folder.parent_path());
         ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0);
       },
       fs::file_type::fifo, false},
      {"another user's folder",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         std::ofstream(folder / credential_file_name(credential_target("app"))) << "theirs";
         ::chmod(folder.c_str(), 0700);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       fs::file_type::directory, true},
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
        EXPECT_EQ(loaded(store), kind.kept ? "<none>" : "mine") << "nothing of ours is in another's place";
      } else if (first == "save") {
        ASSERT_TRUE(store.save_refresh_token("new", "c"));
      } else {
        ASSERT_TRUE(store.delete_refresh_token());
      }
      const auto kept = kept_aside(home / "TOLV", folder);
      ASSERT_EQ(kept.size(), kind.kept ? 1u : 0u);
      if (kind.kept) {
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), *kind.kept);
      }
      ASSERT_TRUE(store.save_refresh_token("next", "c"));
      EXPECT_EQ(loaded(store), "next # c");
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

TEST_F(CredentialStore, KeepsAsideWhatCannotBeReadAsACredential) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    std::string load;  // the first load's error ("{file}": the credential's path)
    bool root_only = false;
  };
  const std::string kept = "; kept aside as {file}.unreadable-";
  const Case cases[] = {
      {"a symbolic link",
       [](const fs::path& file) {
         std::ofstream(file.parent_path() / "target") << "planted";
         fs::create_symlink("target", file);
       },
       "read refresh token credential: {file} is a symbolic link, not a regular file" + kept},
      {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "read refresh token credential: {file} is a FIFO, not a regular file" + kept},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); },
       "read refresh token credential: {file} is a folder, not a regular file" + kept},
      {"past 1 MiB",
       [](const fs::path& file) { std::ofstream(file, std::ios::binary) << std::string(1024 * 1024 + 1, 'r'); },
       "read refresh token credential: {file} is larger than 1048576 bytes" + kept},
      {"another user's file",
       [](const fs::path& file) {
         std::ofstream(file, std::ios::binary) << "theirs";
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       "read refresh token credential: {file} belongs to another user" + kept, true},
      {"not UTF-8", [](const fs::path& file) { std::ofstream(file, std::ios::binary) << std::string("r\0t\xFF", 4); },
       "refresh token credential is not utf-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"cut inside a character", [](const fs::path& file) { std::ofstream(file, std::ios::binary) << "ab\xE2\x82"; },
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
    std::string load = "error: " + c.load;
    for (std::size_t at; (at = load.find("{file}")) != std::string::npos;) load.replace(at, 6, file.string());
    if (load.ends_with(".unreadable-")) {
      // Named once, out of the way of every later read and write, and still there to look at.
      EXPECT_TRUE(loaded(store).starts_with(load)) << loaded(store);
      EXPECT_EQ(loaded(store), "<none>");
      EXPECT_EQ(kept_aside(folder, file).size(), 1u);
    } else {
      EXPECT_EQ(loaded(store), load);
    }
    const auto removed = store.delete_refresh_token();
    EXPECT_TRUE(removed) << removed.error();
    const auto saved = store.save_refresh_token("new", "");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(loaded(store), "new");
    // What the next read would refuse is not written, and the stored one stays.
    EXPECT_EQ(store.save_refresh_token(std::string(1024 * 1024 + 1, 'r'), "").error(),
              "write refresh token credential: File too large (os error 27)");
    EXPECT_EQ(loaded(store), "new");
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
      const auto kept = kept_aside(folder(), file);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(fs::symlink_status(kept[0]).type(), kind.type);
      fs::remove_all(kept[0]);
    }
  }
  EXPECT_EQ(contents(config_ / "victim"), "victim");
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
  EXPECT_EQ(loaded(*store_for("lumisk.desktop")), "<none>");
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
