#include "platform/credential_store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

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
    const char* load;    // expected error, or nullptr for none stored
    const char* save;    // nullptr: succeeds
    const char* remove;  // nullptr: succeeds
  };
  const Case cases[] = {
      {"folder is a symbolic link",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder.parent_path() / "elsewhere");
         ::chmod((folder.parent_path() / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink("elsewhere", folder);
       },
       "read refresh token credential: 40", "write refresh token credential: 40",
       "delete refresh token credential: 40"},
      {"folder open to others",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0755);
       },
       "read refresh token credential: 13", "write refresh token credential: 13",
       "delete refresh token credential: 13"},
      {"folder is a file",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder.parent_path());
         std::ofstream(folder) << "x";
       },
       "read refresh token credential: 20", "write refresh token credential: 20",
       "delete refresh token credential: 20"},
      {"credential is a symbolic link",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         std::ofstream(folder / "target") << "planted";
         fs::create_symlink("target", file);
       },
       "read refresh token credential: 40", nullptr, nullptr},
      {"credential is a FIFO",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "read refresh token credential: 22", nullptr, nullptr},
      {"credential past 1 MiB",
       [](const fs::path& folder, const fs::path& file) {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         std::ofstream(file, std::ios::binary) << std::string(1024 * 1024 + 1, 'r');
       },
       "read refresh token credential: 27", nullptr, nullptr},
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
    EXPECT_EQ(loaded(store), std::string("error: ") + c.load);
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
                "write refresh token credential: 27");
      EXPECT_EQ(loaded(store), "new");
    } else {
      EXPECT_EQ(saved.error(), c.save);
    }
  }
}

TEST(CredentialStoreWithoutAFolder, HoldsNothingAndCannotSave) {
  auto store = new_refresh_token_store("app", env_of({}));
  EXPECT_EQ(loaded(*store), "<none>");
  EXPECT_TRUE(store->delete_refresh_token());
  EXPECT_EQ(store->save_refresh_token("t").error(), "write refresh token credential: 2");
}

}  // namespace
}  // namespace tolv::platform
