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

// What a load gives, as one text: the token, "<none>" or "error: <text>".
std::string loaded(const RefreshTokenStore& store) {
  const auto token = store.load_refresh_token();
  if (!token) return "error: " + token.error();
  return token->value_or("<none>");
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

TEST_F(CredentialStore, KeepsTheTokenBytesInAnOwnerOnlyFileOutsideTheDataDirectory) {
  auto store = store_for("lumisk.desktop");
  EXPECT_EQ(loaded(*store), "<none>") << "nothing stored yet";
  EXPECT_TRUE(store->delete_refresh_token()) << "deleting nothing succeeds";

  ASSERT_TRUE(store->save_refresh_token("rt-\xC3\xA9-1"));
  const fs::path file = folder() / "lumisk.desktop%2Fclerk-oauth-refresh-token";
  EXPECT_EQ(contents(file), "rt-\xC3\xA9-1");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1)
      << "no temporary file left beside it";
  EXPECT_TRUE(fs::is_empty(data_.path()));
  EXPECT_EQ(loaded(*store), "rt-\xC3\xA9-1");

  ASSERT_TRUE(store->save_refresh_token(""));
  EXPECT_EQ(loaded(*store), "") << "an empty token is not none";

  auto other = store_for("lumisk.desktop.dev");
  ASSERT_TRUE(other->save_refresh_token("dev-token"));
  EXPECT_EQ(loaded(*store), "");
  ASSERT_TRUE(store->delete_refresh_token());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(loaded(*store), "<none>");
  EXPECT_EQ(loaded(*other), "dev-token");
}

TEST_F(CredentialStore, RefusesFoldersAndFilesOthersControl) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& file)> arrange;
    std::string load;    // expected error ("{file}": the credential's path), or empty for none stored
    const char* save;    // nullptr: succeeds
    const char* remove;  // nullptr: succeeds
  };
  const std::string kept_aside = "; kept aside as {file}.unreadable-";
  const Case cases[] = {
      {"folder is a symbolic link",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder.parent_path() / "elsewhere");
         ::chmod((folder.parent_path() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink("elsewhere", folder);
       },
       "read refresh token credential: Too many levels of symbolic links (os error 40)",
       "write refresh token credential: Too many levels of symbolic links (os error 40)",
       "delete refresh token credential: Too many levels of symbolic links (os error 40)"},
      {"folder open to others",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0755);
       },
       "read refresh token credential: Permission denied (os error 13)",
       "write refresh token credential: Permission denied (os error 13)",
       "delete refresh token credential: Permission denied (os error 13)"},
      {"folder is a file",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
       },
       "read refresh token credential: Not a directory (os error 20)",
       "write refresh token credential: Not a directory (os error 20)",
       "delete refresh token credential: Not a directory (os error 20)"},
      {"credential is a symbolic link",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         std::ofstream(folder / "target") << "planted";
         fs::create_symlink("target", file);
       },
       "read refresh token credential: {file} is a symbolic link, not a regular file" + kept_aside, nullptr, nullptr},
      {"credential is a FIFO",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "read refresh token credential: {file} is a FIFO, not a regular file" + kept_aside, nullptr, nullptr},
      {"credential is a folder",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directories(file / "inside");
         ::chmod(folder.c_str(), 0700);
       },
       "read refresh token credential: {file} is a folder, not a regular file" + kept_aside, nullptr, nullptr},
      {"credential past 1 MiB",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         std::ofstream(file, std::ios::binary) << std::string(1024 * 1024 + 1, 'r');
       },
       "read refresh token credential: {file} is larger than 1048576 bytes" + kept_aside, nullptr, nullptr},
      {"credential that is not UTF-8",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         std::ofstream(file, std::ios::binary) << std::string("r\0t\xFF", 4);
       },
       "refresh token credential is not utf-8: invalid utf-8 sequence of 1 bytes from index 3", nullptr, nullptr},
      {"credential cut inside a character",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         std::ofstream(file, std::ios::binary) << "ab\xE2\x82";
       },
       "refresh token credential is not utf-8: incomplete utf-8 byte sequence from index 2", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::TempDir home("tolv-credentials-case");
    const fs::path folder = home / "TOLV" / "credentials";
    const fs::path file = folder / credential_file_name(credential_target("app"));
    c.arrange(folder, file);
    CredentialFileStore store(folder, credential_target("app"));
    std::string load = "error: " + c.load;
    for (std::size_t at; (at = load.find("{file}")) != std::string::npos;) load.replace(at, 6, file.string());
    if (load.ends_with(".unreadable-")) {
      // Named once, out of the way of every later read and write, and still there to look at.
      EXPECT_TRUE(loaded(store).starts_with(load)) << loaded(store);
      EXPECT_EQ(loaded(store), "<none>");
      std::size_t kept = 0;
      for (const auto& entry : fs::directory_iterator(folder)) {
        kept += entry.path().filename().string().starts_with(file.filename().string() + ".unreadable-");
      }
      EXPECT_EQ(kept, 1u);
    } else {
      EXPECT_EQ(loaded(store), load);
    }
    const auto removed = store.delete_refresh_token();
    if (c.remove == nullptr) {
      EXPECT_TRUE(removed) << removed.error();
    } else {
      EXPECT_EQ(removed.error(), c.remove);
    }
    const auto saved = store.save_refresh_token("new");
    if (c.save == nullptr) {
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(loaded(store), "new");
      // What the next read would refuse is not written, and the stored one stays.
      EXPECT_EQ(store.save_refresh_token(std::string(1024 * 1024 + 1, 'r')).error(),
                "write refresh token credential: File too large (os error 27)");
      EXPECT_EQ(loaded(store), "new");
    } else {
      EXPECT_EQ(saved.error(), c.save);
    }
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
  ASSERT_TRUE(store->save_refresh_token("first"));
  const fs::path file = folder() / credential_file_name(credential_target("app"));
  for (const auto& kind : kinds) {
    for (const bool save : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (save ? ", then a save" : ", then a delete"));
      fs::remove(file);
      kind.plant(file);
      const auto done = save ? store->save_refresh_token("new") : store->delete_refresh_token();
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(loaded(*store), save ? "new" : "<none>");
      std::vector<fs::path> kept;
      for (const auto& entry : fs::directory_iterator(folder())) {
        if (entry.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) {
          kept.push_back(entry.path());
        }
      }
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(fs::symlink_status(kept[0]).type(), kind.type);
      fs::remove_all(kept[0]);
    }
  }
  EXPECT_EQ(contents(config_ / "victim"), "victim");
}

// A write cut short by a kill leaves its temporary file; the next start's store removes
// it, but never in a folder others may write to.
TEST_F(CredentialStore, AStartRemovesTheTemporaryFilesOfAKilledWrite) {
  ASSERT_TRUE(store_for("lumisk.desktop")->save_refresh_token("rt"));
  const fs::path file = folder() / credential_file_name(credential_target("lumisk.desktop"));
  // No process has pid_max's number or more.
  const fs::path orphan = folder() / "lumisk.json.tmp-99999999";
  ASSERT_EQ(atomic_temp_path(file).filename().string().rfind("lumisk.json.tmp-", 0), 0u);
  std::ofstream(orphan) << "half a token";
  ::chmod(folder().c_str(), 0750);
  EXPECT_EQ(loaded(*store_for("lumisk.desktop")), "error: read refresh token credential: Permission denied (os error 13)");
  EXPECT_TRUE(fs::exists(orphan)) << "a folder others may enter is left alone";
  ::chmod(folder().c_str(), 0700);
  EXPECT_EQ(loaded(*store_for("lumisk.desktop")), "rt");
  EXPECT_FALSE(fs::exists(orphan));
}

TEST(CredentialStoreWithoutAFolder, HoldsNothingAndCannotSave) {
  auto store = new_refresh_token_store("app", env_of({}));
  EXPECT_EQ(loaded(*store), "<none>");
  EXPECT_TRUE(store->delete_refresh_token());
  EXPECT_EQ(store->save_refresh_token("t").error(),
            "write refresh token credential: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolv::platform
