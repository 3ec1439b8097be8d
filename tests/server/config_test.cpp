#include "server/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/daemon.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::server {
namespace {

struct ConfigCase {
  const char* Json;
  Config Expected;
};

bool operator==(const Config& a, const Config& b) {
  return a.Port == b.Port && a.StoragePath == b.StoragePath && a.MaxFileSize == b.MaxFileSize &&
         a.Retention == b.Retention && a.BindAddress == b.BindAddress &&
         a.HeaderTimeout == b.HeaderTimeout && a.BodyTimeout == b.BodyTimeout &&
         a.IdleTimeout == b.IdleTimeout && a.StopGrace == b.StopGrace &&
         a.MaxConnections == b.MaxConnections && a.UploadBudget == b.UploadBudget &&
         a.MinFreeSpace == b.MinFreeSpace && a.Sync == b.Sync && a.Web == b.Web &&
         a.Store == b.Store && a.StorePrefix == b.StorePrefix;
}

TEST(Config, DecodesTheStoreAndItsPrefix) {
  struct Case {
    const char* Json;
    const char* Store;
    const char* Prefix;
  };
  const Case cases[] = {
      {R"({"port":"1"})", "", "glimra:"},
      {R"({"STORE":"redis://h:1/2","store_prefix":"app:"})", "redis://h:1/2", "app:"},
      {R"({"store":6379,"store_prefix":""})", "", ""},
      {R"({"store_prefix":null})", "", ""},
  };
  for (const Case& test : cases) {
    Config config = DecodeConfig(test.Json);
    EXPECT_EQ(config.Store, test.Store) << test.Json;
    EXPECT_EQ(config.StorePrefix, test.Prefix) << test.Json;
  }
  EXPECT_EQ(DefaultConfig().Store, "");
  EXPECT_EQ(DefaultConfig().StorePrefix, "glimra:");
}

TEST(Config, DecodesKeysCaseInsensitivelyAndEmptiesWrongTypes) {
  const ConfigCase cases[] = {
      {R"({"port":"9000","storage_path":"/s","max_file_size":5,"retention":"1h"})",
       {"9000", "/s", 5, "1h", ""}},
      {R"({"PORT":"1","Storage_Path":"d","MAX_FILE_SIZE":7,"Retention":"2h","x":1})",
       {"1", "d", 7, "2h", ""}},
      {R"({"port":"8081"})", {"8081", "", 0, "", ""}},
      {R"({"port":8081,"max_file_size":"10"})", {"", "", 0, "", ""}},
      {R"({"port":"1","max_file_size":10.5,"storage_path":null})", {"1", "", 0, "", ""}},
      {R"({"max_file_size":-3,"bind_address":"127.0.0.1"})", {"", "", -3, "", "127.0.0.1"}},
      {R"({"max_file_size":99999999999999999999})", {"", "", 0, "", ""}},
      {R"({"port":"1","Port":"2"})", {"2", "", 0, "", ""}},
      {R"({"port":"1",)", {"", "", 0, "", ""}},
      {R"(["port","1"])", {"", "", 0, "", ""}},
      {"null", {"", "", 0, "", ""}},
      {"", {"", "", 0, "", ""}},
  };
  for (const ConfigCase& test : cases) {
    EXPECT_TRUE(DecodeConfig(test.Json) == test.Expected) << test.Json;
  }
}

TEST(Config, WebPageIsOnOnlyForTrue) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"web":true})", true},
      {R"({"WEB":true})", true},
      {R"({"web":false})", false},
      {R"({"web":"true"})", false},
      {R"({"web":1})", false},
      {R"({"port":"1"})", false},
      {R"({"web":true,"Web":null})", false},
  };
  for (const auto& [json, on] : cases) EXPECT_EQ(DecodeConfig(json).Web, on) << json;
  EXPECT_FALSE(DefaultConfig().Web);
}

// LoadConfig resolves relative storage paths from the working directory, so these tests move into
// a temporary one (each test runs in a process of its own).
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  TempDir directory_;
  std::filesystem::path previous_;
};

TEST_F(LoadConfigTest, MissingFileGivesDefaults) {
  Config config = LoadConfig("absent.json");
  EXPECT_TRUE(config == DefaultConfig());
  EXPECT_EQ(config.Port, "8080");
  EXPECT_EQ(config.StoragePath, "./uploads");
  EXPECT_EQ(config.MaxFileSize, 10485760);
  EXPECT_EQ(config.Retention, "24h");
}

TEST_F(LoadConfigTest, FileIsNotMergedWithDefaults) {
  std::ofstream("glimra.json") << R"({"storage_path":"deep/er/store"})";
  Config config = LoadConfig("glimra.json");
  EXPECT_EQ(config.Port, "");
  EXPECT_EQ(config.MaxFileSize, 0);
  EXPECT_EQ(config.StoragePath, "deep/er/store");
}

TEST_F(LoadConfigTest, DirectoryAsSettingsFileGivesDefaults) {
  std::filesystem::create_directory("settings");
  EXPECT_TRUE(LoadConfig("settings") == DefaultConfig());
}

TEST(Config, RetentionThatIsNoDurationMeansADayAndIsSaid) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  struct Case {
    const char* Text;
    nanoseconds Expected;
    bool Said;
  };
  const Case cases[] = {
      {"24h", hours(24), false}, {"90m", minutes(90), false}, {"0", nanoseconds(0), false},
      {"-1h", -hours(1), false}, {"", hours(24), true},       {"1d", hours(24), true},
      {"24H", hours(24), true},  {"12 h", hours(24), true},
  };
  for (const Case& test : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(RetentionFor(test.Text), test.Expected) << test.Text;
    std::string log = testing::internal::GetCapturedStderr();
    std::string line =
        "Retention \"" + std::string(test.Text) + "\" is not a duration, using 24h.\n";
    EXPECT_EQ(log.find(line) != std::string::npos, test.Said) << test.Text << ": " << log;
  }
  // A settings file without the key leaves the text empty, which is said too.
  EXPECT_EQ(DecodeConfig(R"({"port":"1"})").Retention, "");
}

TEST(Config, SettingsThatSwitchServiceOffAreSaid) {
  struct Case {
    const char* Json;
    const char* Log;
  };
  const Case cases[] = {
      {R"({"storage_path":"s","max_file_size":10})", ""},
      {R"({"storage_path":"s","max_file_size":0})",
       "max_file_size is 0: every upload that is not empty is refused.\n"},
      {R"({"storage_path":"s","max_file_size":-5})",
       "max_file_size is -5: every upload that is not empty is refused.\n"},
      {R"({"max_file_size":10})",
       "storage_path is empty: items are kept in the working directory and never swept.\n"},
  };
  for (const Case& test : cases) {
    testing::internal::CaptureStderr();
    LogSettingsThatDisable(DecodeConfig(test.Json));
    std::string log = testing::internal::GetCapturedStderr();
    if (*test.Log == '\0') {
      EXPECT_EQ(log, "") << test.Json;
    } else {
      EXPECT_NE(log.find(test.Log), std::string::npos) << test.Json << ": " << log;
    }
  }
}

TEST(Config, BannerShowsListenAddressStorageAndCap) {
  EXPECT_EQ(BannerLine(DefaultConfig()),
            "Glimra Daemon listening on :8080 (Storage: ./uploads, MaxSize: 10485760 bytes)\n");
  // Without a port the system picks one, and the address is a lone colon.
  EXPECT_EQ(BannerLine(DecodeConfig(R"({"storage_path":"s"})")),
            "Glimra Daemon listening on : (Storage: s, MaxSize: 0 bytes)\n");
  EXPECT_EQ(BannerLine(DecodeConfig(R"({"port":"9","bind_address":"::1","max_file_size":-1})")),
            "Glimra Daemon listening on [::1]:9 (Storage: , MaxSize: -1 bytes)\n");
}

}  // namespace
}  // namespace glimra::server
