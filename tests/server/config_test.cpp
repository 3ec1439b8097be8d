/*
 * Checks how JSON settings become a Config and what the daemon says about them. Text goes straight
 * through DecodeConfig, or from disk through LoadConfig, which also handles an absent file and
 * warns of unknown keys. The record is then compared with one built by hand, or passed to the
 * functions that write the banner and the warnings. Two starting points must be kept apart:
 * Config{} is what a file naming no key gives, with no port, storage path or cap, while
 * DefaultConfig() is what applies without a file. SettingDescriptions() is the table that the man
 * page and the README have to match.
 */
#include "server/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/drop_facts.hpp"
#include "server/daemon.hpp"
#include "test_support/daemon.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace glimra::server {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Compares field by field, so a setting added to Config must be added here as well; otherwise the
// tests that compare whole records would pass whatever value it has. Admin is optional: both sides
// must have it or both lack it, and host and port are read only when it is there.
bool operator==(const Config& a, const Config& b) {
  return a.Port == b.Port && a.StoragePath == b.StoragePath && a.MaxFileSize == b.MaxFileSize &&
         a.Retention == b.Retention && a.BindAddress == b.BindAddress &&
         a.HeaderTimeout == b.HeaderTimeout && a.BodyTimeout == b.BodyTimeout &&
         a.IdleTimeout == b.IdleTimeout && a.StopGrace == b.StopGrace &&
         a.MaxConnections == b.MaxConnections && a.Threads == b.Threads &&
         a.UploadBudget == b.UploadBudget &&
         a.MinFreeSpace == b.MinFreeSpace && a.MinBodyRate == b.MinBodyRate &&
         a.Admin.has_value() == b.Admin.has_value() &&
         (!a.Admin || (a.Admin->Host == b.Admin->Host && a.Admin->Port == b.Admin->Port)) && a.Sync == b.Sync && a.Web == b.Web &&
         a.Store == b.Store && a.StorePrefix == b.StorePrefix && a.SweepInterval == b.SweepInterval &&
         a.MaxConnectionsPerAddress == b.MaxConnectionsPerAddress &&
         a.TrustedAddresses == b.TrustedAddresses &&
         a.HeaderTimeoutUnderPressure == b.HeaderTimeoutUnderPressure &&
         a.ForwardedAddressHeader == b.ForwardedAddressHeader;
}

// Decodes a document that must be accepted.
Config decoded(std::string_view json) {
  Result<Config> config = DecodeConfig(json, "glimra.json");
  EXPECT_TRUE(config.ok()) << json << ": " << config.error().Message;
  return config.ok() ? config.value() : Config{};
}

// A record that starts as a file naming no key, changed by `change`.
template <typename Change>
Config fileWith(Change change) {
  Config config;
  change(config);
  return config;
}

TEST(Config, DecodesEveryKeyInAnyCaseAndKeepsWhatTheFileLacks) {
  struct Case {
    const char* Json;
    Config Expected;
  };
  // Each expected record starts from Config{}, so a row checks the keys it names and also that all
  // others keep their values. Keys match in any case, and of two spellings of one key the later
  // wins: "port":"1" followed by "Port":"2" gives "2".
  const Case cases[] = {
      {"{}", Config{}},
      {R"({"port":"9000","storage_path":"/s","max_file_size":5,"retention":"1h"})",
       fileWith([](Config& c) {
         c.Port = "9000";
         c.StoragePath = "/s";
         c.MaxFileSize = 5;
         c.Retention = hours(1);
       })},
      {R"({"PORT":"1","Storage_Path":"d","MAX_FILE_SIZE":7,"Retention":"1.5h"})",
       fileWith([](Config& c) {
         c.Port = "1";
         c.StoragePath = "d";
         c.MaxFileSize = 7;
         // "1.5h" is 1.5 times 60 minutes.
         c.Retention = minutes(90);
       })},
      // A file that is read supplies the port, the storage path and the cap by itself.
      {R"({"port":"8081"})", fileWith([](Config& c) { c.Port = "8081"; })},
      {R"({"port":"1","Port":"2"})", fileWith([](Config& c) { c.Port = "2"; })},
      // A cap of 0 or less is taken; start-up says what it does.
      {R"({"max_file_size":-3,"bind_address":"127.0.0.1"})", fileWith([](Config& c) {
         c.MaxFileSize = -3;
         c.BindAddress = "127.0.0.1";
       })},
      {R"({"header_timeout":"0","body_timeout":"-1s","idle_timeout":"1m30s","stop_grace":"250ms",)"
       R"("sweep_interval":"200ms","min_body_rate":0,"max_connections":12})",
       fileWith([](Config& c) {
         // A time limit may be zero or negative, unlike retention and sweep_interval, which must
         // be more than zero.
         c.HeaderTimeout = seconds(0);
         c.BodyTimeout = seconds(-1);
         // "1m30s" is 60 and 30 seconds added up.
         c.IdleTimeout = seconds(90);
         c.StopGrace = milliseconds(250);
         c.SweepInterval = milliseconds(200);
         c.MinBodyRate = 0;
         c.MaxConnections = 12;
       })},
      {R"({"upload_budget":-1,"min_free_space":0,"sync":true,"web":true,"admin_address":"[::1]:9"})",
       fileWith([](Config& c) {
         c.UploadBudget = -1;
         c.MinFreeSpace = 0;
         c.Sync = true;
         c.Web = true;
         // The brackets of "[::1]:9" only mark where the host ends and are not kept in it.
         c.Admin = AdminEndpoint{"::1", 9};
       })},
      {R"({"STORE":"redis://h:1/2","store_prefix":""})", fileWith([](Config& c) {
         c.Store = store::RedisUrl{};
         c.Store->Host = "h";
         c.Store->Port = 1;
         c.Store->Database = 2;
         // An empty prefix that is written out replaces the default "glimra:"; it is not taken for
         // a missing key.
         c.StorePrefix = "";
       })},
      {R"({"max_connections_per_address":0,"trusted_addresses":["10.0.0.2","fd00::2"],)"
       R"("header_timeout_under_pressure":"0","forwarded_address_header":"X-Forwarded-For"})",
       fileWith([](Config& c) {
         c.ForwardedAddressHeader = "X-Forwarded-For";
         c.MaxConnectionsPerAddress = 0;
         c.TrustedAddresses = {"10.0.0.2", "fd00::2"};
         c.HeaderTimeoutUnderPressure = seconds(0);
       })},
      {R"({"web":false,"sync":false})", Config{}},
      // 0 leaves the count of event loops to the CPUs the process may use.
      {R"({"threads":3})", fileWith([](Config& c) { c.Threads = 3; })},
      {R"({"Threads":0})", Config{}},
      {R"({"threads":4096})", fileWith([](Config& c) { c.Threads = 4096; })},
      // A key that is no setting is ignored (LoadConfig says so).
      {R"({"colour":"blue","max_file_size":10})", fileWith([](Config& c) { c.MaxFileSize = 10; })},
  };
  for (const Case& test : cases) {
    // Uses EXPECT_TRUE with == because a failure of EXPECT_EQ would print whole records; the JSON
    // text names the failing row instead.
    EXPECT_TRUE(decoded(test.Json) == test.Expected) << test.Json;
  }
}

TEST(Config, DefaultsAreTheTablesAndAFileNamesThreeOfThemItself) {
  // The values are written out here on purpose, so changing a default in the table fails this test
  // until the change is made here too.
  Config defaults = DefaultConfig();
  EXPECT_EQ(defaults.Port, "8080");
  EXPECT_EQ(defaults.StoragePath, "./uploads");
  EXPECT_EQ(defaults.MaxFileSize, kMaxSealedSize);
  EXPECT_EQ(defaults.Retention, hours(24));
  EXPECT_EQ(defaults.HeaderTimeout, seconds(30));
  EXPECT_EQ(defaults.BodyTimeout, seconds(60));
  EXPECT_EQ(defaults.IdleTimeout, seconds(120));
  EXPECT_EQ(defaults.StopGrace, seconds(10));
  EXPECT_EQ(defaults.MinBodyRate, 1024);
  EXPECT_EQ(defaults.SweepInterval, hours(1));
  EXPECT_EQ(defaults.UploadBudget, kDefaultUploadBudget);
  EXPECT_EQ(defaults.MinFreeSpace, kDefaultMinFreeSpace);
  EXPECT_EQ(defaults.StorePrefix, "glimra:");
  // -1 is the lowest value the setting takes and differs from 0, which a file may also name.
  EXPECT_EQ(defaults.MaxConnectionsPerAddress, -1);
  EXPECT_EQ(defaults.Threads, 0);
  EXPECT_TRUE(defaults.TrustedAddresses.empty());
  EXPECT_EQ(defaults.HeaderTimeoutUnderPressure, seconds(5));
  EXPECT_EQ(defaults.ForwardedAddressHeader, "");
  EXPECT_FALSE(defaults.Web);
  EXPECT_FALSE(defaults.Sync);
  // Every other setting of a file that lacks it keeps the table's default.
  EXPECT_TRUE(decoded(R"({"port":"8080","storage_path":"./uploads","max_file_size":18643468})") ==
              defaults);
  // Each default, written in a file, passes its own row.
  for (const SettingDescription& setting : SettingDescriptions()) {
    // Default is already JSON text, with quotes where the value is a string, so it is put after
    // the colon as it stands.
    std::string json =
        "{\"" + std::string(setting.Key) + "\":" + std::string(setting.Default) + "}";
    EXPECT_TRUE(DecodeConfig(json, "glimra.json").ok()) << json;
  }
}

// Every fault of a settings file, with the one line that names it. The same file given to a real
// `glimra server` stops start-up: that line on standard error, nothing on standard output,
// status 1.
TEST(Config, EveryFaultStopsStartUpWithOneLineNamingFileAndKey) {
  struct Case {
    // The whole settings file, valid JSON or not.
    const char* File;
    // The start of the expected message, which may go on after it.
    const char* Line;
  };
  const Case cases[] = {
      {R"({"port": 8080})",
       R"(glimra.json: "port": expected a string, such as "8080" (write the port in quotes), found 8080)"},
      {"{\n  \"port\": \"8080\",\n}\n",
       "glimra.json: expected one JSON object of settings, found a syntax error at line 3, "
       "column 1"},
      {"", "glimra.json: expected one JSON object of settings, found an empty file"},
      {"{\n  \"port\": \"8080\"\n",
       "glimra.json: expected one JSON object of settings, found the end of the file at line 3, "
       "column 1"},
      {R"(["port", "1"])", "glimra.json: expected one JSON object of settings, found an array"},
      {"null", "glimra.json: expected one JSON object of settings, found null"},
      {R"({"sync": "true"})", R"(glimra.json: "sync": expected true or false, found "true")"},
      {R"({"web": 1})", R"(glimra.json: "web": expected true or false, found 1)"},
      {R"({"Web": true, "WEB": null})",
       R"(glimra.json: "web": expected true or false, found null)"},
      {R"({"retention": "0"})",
       R"(glimra.json: "retention": expected a duration of more than zero, found "0")"},
      {R"({"retention": "-1h"})",
       R"(glimra.json: "retention": expected a duration of more than zero, found "-1h")"},
      {R"({"retention": "1d"})",
       R"(glimra.json: "retention": expected a duration of more than zero, such as "90s", "1h30m" or "1.5h", found "1d")"},
      {R"({"retention": 86400})",
       R"(glimra.json: "retention": expected a duration of more than zero in a string, such as "90s", "1h30m" or "1.5h", found 86400)"},
      {R"({"header_timeout": "soon"})",
       R"(glimra.json: "header_timeout": expected a duration, such as "90s", "1h30m" or "1.5h", found "soon")"},
      {R"({"stop_grace": ""})",
       R"(glimra.json: "stop_grace": expected a duration, such as "90s", "1h30m" or "1.5h", found "")"},
      {R"({"sweep_interval": "0s"})",
       R"(glimra.json: "sweep_interval": expected a duration of more than zero, found "0s")"},
      {R"({"max_file_size": "10"})",
       R"(glimra.json: "max_file_size": expected an integer, found "10")"},
      {R"({"max_file_size": 10.5})",
       R"(glimra.json: "max_file_size": expected an integer, found 10.5)"},
      {R"({"max_file_size": 99999999999999999999})",
       R"(glimra.json: "max_file_size": expected an integer, found 1e+20)"},
      {R"({"upload_budget": 18446744073709551615})",
       R"(glimra.json: "upload_budget": expected an integer up to 9223372036854775807, found 18446744073709551615)"},
      {R"({"max_connections": 18446744073709551615})",
       R"(glimra.json: "max_connections": expected an integer from 0 to 9223372036854775807, found 18446744073709551615)"},
      {R"({"max_connections": -1})",
       R"(glimra.json: "max_connections": expected an integer of 0 or more, found -1)"},
      {R"({"threads": -1})",
       R"(glimra.json: "threads": expected an integer from 0 to 4096, found -1)"},
      {R"({"threads": 4097})",
       R"(glimra.json: "threads": expected an integer from 0 to 4096, found 4097)"},
      {R"({"threads": 18446744073709551615})",
       R"(glimra.json: "threads": expected an integer from 0 to 4096, found 18446744073709551615)"},
      {R"({"threads": 1.5})",
       R"(glimra.json: "threads": expected an integer from 0 to 4096, found 1.5)"},
      {R"({"max_connections_per_address": -2})",
       R"(glimra.json: "max_connections_per_address": expected an integer of -1 or more, found -2)"},
      {R"({"trusted_addresses": "10.0.0.2"})",
       R"(glimra.json: "trusted_addresses": expected a list of IP addresses, such as ["10.0.0.2", "fd00::2"], found "10.0.0.2")"},
      {R"({"trusted_addresses": ["10.0.0.2", "10.0.0.256"]})",
       R"(glimra.json: "trusted_addresses": expected a list of IP addresses, such as ["10.0.0.2", "fd00::2"] ("10.0.0.256" is none), found an array)"},
      {R"({"trusted_addresses": [3]})",
       R"(glimra.json: "trusted_addresses": expected a list of IP addresses, such as ["10.0.0.2", "fd00::2"] (3 is none), found an array)"},
      {R"({"min_body_rate": -1024})",
       R"(glimra.json: "min_body_rate": expected an integer of 0 or more, found -1024)"},
      {R"({"store": 6379})", R"(glimra.json: "store": expected a string, found 6379)"},
      // A URL is refused with the reason, never with its text, which may hold a password.
      {R"({"store": "unix:///run/redis.sock?password=hunter2"})",
       R"(glimra.json: "store": expected a Redis URL, but the password goes before the socket path, as in unix://:password@/path)"},
      {R"({"store": "redis://:hunter2@h:0/1"})",
       R"(glimra.json: "store": expected a Redis URL, but the port must be a number from 1 to 65535)"},
      {R"({"store_prefix": null})",
       R"(glimra.json: "store_prefix": expected a string, found null)"},
      {R"({"storage_path": ["a"]})",
       R"(glimra.json: "storage_path": expected a string, found an array)"},
      {R"({"admin_address": {"port": 9100}})",
       R"(glimra.json: "admin_address": expected HOST:PORT in a string, such as "127.0.0.1:9100" )"
       R"(or "[::1]:9100", or "" for none, found an object)"},
      {R"({"admin_address": "nonsense"})",
       R"(glimra.json: "admin_address": expected HOST:PORT in a string, such as "127.0.0.1:9100" )"
       R"(or "[::1]:9100", or "" for none, found "nonsense")"},
      // Of several faults, the first is said.
      {R"({"max_file_size": 5, "sync": "yes", "web": 1})",
       R"(glimra.json: "sync": expected true or false, found "yes")"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.File);
    Result<Config> config = DecodeConfig(test.File, "glimra.json");
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Kind, ErrorKind::kInvalidInput);
    // Cuts the message to the length of the expected line before comparing, so further detail
    // after it is allowed. A message that is shorter than the line fails.
    EXPECT_EQ(config.error().Message.substr(0, std::string_view(test.Line).size()), test.Line);
    // The message goes out as one log line, so a line break taken over from the file or from the
    // parser would split it.
    EXPECT_EQ(config.error().Message.find('\n'), std::string::npos) << config.error().Message;

    // A fault the daemon missed must not open a port beyond loopback while this test runs.
    std::string file = test.File;
    if (file.starts_with('{')) file.insert(1, R"("bind_address": "127.0.0.1", )");
    TempDir directory;
    std::ofstream(directory.path() + "/glimra.json") << file;
    ProcessOutput output = RunProcess({GlimraBinary(), "server"}, directory.path(), seconds(10));
    EXPECT_EQ(output.ExitStatus, 1);
    // The space in front stands for what the log puts before a message on its line.
    EXPECT_NE(output.Stderr.find(" " + std::string(test.Line)), std::string::npos) << output.Stderr;
    // One newline means one line: a second complaint about the same fault would fail here.
    EXPECT_EQ(std::count(output.Stderr.begin(), output.Stderr.end(), '\n'), 1) << output.Stderr;
    // No banner may appear, since a settings fault has to stop the daemon before it announces an
    // address.
    EXPECT_EQ(output.Stdout, "");
  }
}

// LoadConfig resolves relative storage paths from the working directory, so these tests move into
// a temporary one (each test runs in a process of its own).
class LoadConfigTest : public ::testing::Test {
 protected:
  // The old directory must be noted before the move, or TearDown could not go back to it.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(directory_.path());
  }
  // Leaves the temporary directory before directory_ is destroyed, which happens only after
  // TearDown, so the process is not standing in it by then.
  void TearDown() override { std::filesystem::current_path(previous_); }

  TempDir directory_;
  std::filesystem::path previous_;
};

TEST_F(LoadConfigTest, MissingFileGivesDefaults) {
  // Capturing starts just before the call and ends before the first assertion, so the log holds
  // only what LoadConfig wrote and assertion output goes to the real standard error.
  testing::internal::CaptureStderr();
  Result<Config> config = LoadConfig("absent.json");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config.ok());
  // Without a file the full defaults apply, port, storage path and cap included, and the log says
  // so.
  EXPECT_TRUE(config.value() == DefaultConfig());
  EXPECT_NE(log.find(" Config file not found, using defaults.\n"), std::string::npos) << log;
}

// Once a file is read, the port and the cap it leaves out are empty and 0 rather than "8080" and
// the default cap. Filling them in would change what existing settings files do.
TEST_F(LoadConfigTest, FileIsNotMergedWithDefaults) {
  std::ofstream("glimra.json") << R"({"storage_path":"deep/er/store"})";
  Result<Config> config = LoadConfig("glimra.json");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value().Port, "");
  EXPECT_EQ(config.value().MaxFileSize, 0);
  EXPECT_EQ(config.value().StoragePath, "deep/er/store");
}

// A directory under the settings file's name counts like an absent file: defaults, not an error
// that stops start-up.
TEST_F(LoadConfigTest, DirectoryAsSettingsFileGivesDefaults) {
  std::filesystem::create_directory("settings");
  Result<Config> config = LoadConfig("settings");
  ASSERT_TRUE(config.ok());
  EXPECT_TRUE(config.value() == DefaultConfig());
}

TEST_F(LoadConfigTest, UnknownKeysAreSaidOnceEachAndIgnored) {
  std::ofstream("glimra.json") << R"({"port":"7","colour":"blue","max_file_size":3,"reten":"1h"})";
  testing::internal::CaptureStderr();
  Result<Config> config = LoadConfig("glimra.json");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value().Port, "7");
  EXPECT_EQ(config.value().MaxFileSize, 3);
  // "reten" is not taken as short for "retention", so the hour it asks for has no effect and the
  // default of 24 hours stays.
  EXPECT_EQ(config.value().Retention, hours(24));
  EXPECT_NE(log.find(" glimra.json: unknown key \"colour\" ignored\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" glimra.json: unknown key \"reten\" ignored\n"), std::string::npos) << log;
  // Exactly two lines: one for each unknown key and none for the two known ones.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// The same rule with a real daemon: a misspelt key costs its setting but not the service, so the
// upload afterwards must succeed.
TEST(Config, DaemonWithAnUnknownKeyWarnsAndServes) {
  TestDaemon daemon(R"("max_file_size": 100, "retension": "1h")");
  ASSERT_TRUE(daemon.Ready()) << daemon.Log();
  EXPECT_TRUE(daemon.WaitForLog("glimra.json: unknown key \"retension\" ignored\n"));
  EXPECT_EQ(HttpRequest(daemon.Port(), "POST", "/upload", "sealed").Status, 200);
}

TEST(Config, SettingsThatSwitchServiceOffAreSaid) {
  struct Case {
    const char* Json;
    const char* Log;
  };
  // An empty Log means that nothing at all may be written. Every other row sets off a single
  // warning: the last one gives a cap above 0, so only the missing storage path is left to report.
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
    Config config = decoded(test.Json);
    testing::internal::CaptureStderr();
    LogSettingsThatDisable(config);
    std::string log = testing::internal::GetCapturedStderr();
    // Handled apart because find("") succeeds in any string, so the search below would pass
    // however much had been logged.
    if (*test.Log == '\0') {
      EXPECT_EQ(log, "") << test.Json;
    } else {
      EXPECT_NE(log.find(test.Log), std::string::npos) << test.Json << ": " << log;
    }
  }
}

// The address is host, colon and port. An unset host leaves nothing before the colon, and an IPv6
// host gets brackets, so "::1" and "9" show as [::1]:9. An empty storage path and a negative cap
// are shown as they are.
TEST(Config, BannerShowsListenAddressStorageAndCap) {
  EXPECT_EQ(BannerLine(DefaultConfig()),
            "Glimra Daemon listening on :8080 (Storage: ./uploads, MaxSize: 18643468 bytes)\n");
  // Without a port the system picks one, and the address is a lone colon.
  EXPECT_EQ(BannerLine(decoded(R"({"storage_path":"s"})")),
            "Glimra Daemon listening on : (Storage: s, MaxSize: 0 bytes)\n");
  EXPECT_EQ(BannerLine(decoded(R"({"port":"9","bind_address":"::1","max_file_size":-1})")),
            "Glimra Daemon listening on [::1]:9 (Storage: , MaxSize: -1 bytes)\n");
}

// A Redis password never reaches the banner, however the URL carries it.
TEST(Config, BannerShowsTheStoreWithoutItsPassword) {
  // Everything before the "@" is dropped, a user name such as "app" too. What follows is kept,
  // including the port, the database, a query such as ?db=2 and each node of a cluster.
  const std::pair<const char*, const char*> cases[] = {
      {"redis://:hunter2@10.0.0.5:6380/3", "redis://10.0.0.5:6380/3"},
      {"unix://:hunter2@/run/redis.sock?db=2", "unix:///run/redis.sock?db=2"},
      {"unix://app:hunter2@/run/redis.sock", "unix:///run/redis.sock"},
      {"redis+cluster://:hunter2@10.0.0.5:7000,[fd00::6]:7001",
       "redis+cluster://10.0.0.5:7000,[fd00::6]:7001"},
  };
  for (const auto& [url, shown] : cases) {
    // The port, storage path and cap are written out because a file without them would leave them
    // empty, and the expected banner contains their default values.
    Config config = decoded(R"({"port":"8080","storage_path":"./uploads","max_file_size":18643468,)"
                            R"("store":")" + std::string(url) + "\"}");
    EXPECT_EQ(BannerLine(config),
              "Glimra Daemon listening on :8080 (Storage: ./uploads, MaxSize: "
              "18643468 bytes, Store: " +
                  std::string(shown) + ")\n");
  }
}

// The man page describes exactly the settings of the table, each with its type and default as
// the table has them: "*key* (type, default *value*)", underscores escaped for scdoc.
TEST(Config, ManPageDescribesEverySettingOfTheTable) {
  std::ifstream page(std::string(GLIMRA_SOURCE_DIR) + "/packaging/man/glimra.json.5.scd");
  ASSERT_TRUE(page.is_open());
  // The entries of the KEYS section: its lines that are not indented.
  std::set<std::string> entries;
  std::string line;
  bool in_keys = false;
  while (std::getline(page, line)) {
    // Each top-level heading decides anew whether the lines after it belong to KEYS, so the
    // section ends at the next heading and entries elsewhere in the page are not collected.
    if (line.starts_with("# ")) in_keys = line == "# KEYS";
    if (in_keys && line.starts_with('*')) entries.insert(line);
  }
  std::set<std::string> expected;
  for (const SettingDescription& setting : SettingDescriptions()) {
    std::string key;
    // scdoc reads a bare underscore as markup, so max_file_size has to stand in the page as
    // max\_file\_size.
    for (char c : setting.Key) key += c == '_' ? std::string("\\_") : std::string(1, c);
    expected.insert("*" + key + "* (" + std::string(setting.Type) + ", default *" +
                    std::string(setting.Default) + "*)");
  }
  // Comparing the sets finds differences both ways: a setting the page lacks, and an entry for a
  // setting the table no longer has. The order of the entries does not matter.
  EXPECT_EQ(entries, expected);
}

// The README's table of settings has a row for each setting of the table, with its default:
// "| `"key"` | `default` | meaning |".
TEST(Config, ReadmeListsEverySettingOfTheTableWithItsDefault) {
  std::ifstream readme(std::string(GLIMRA_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.is_open());
  std::set<std::string> rows;
  std::string line;
  bool in_settings = false;
  while (std::getline(readme, line)) {
    // Any line starting with "#" is taken as a heading, subheadings too, so only rows directly
    // under the settings heading are read.
    if (line.starts_with("#")) in_settings = line == "## The daemon's settings";
    if (!in_settings || !line.starts_with("| `\"")) continue;
    // The first bar is at position 0, so the inner search starts at 1 to find the second and the
    // outer one goes on behind that to find the third. Cutting there keeps the key and default
    // cells and leaves the meaning free to change. A default that contained a bar itself would be
    // cut short.
    std::size_t third_bar = line.find('|', line.find('|', 1) + 1);
    rows.insert(line.substr(0, third_bar + 1));
  }
  std::set<std::string> expected;
  for (const SettingDescription& setting : SettingDescriptions()) {
    expected.insert("| `\"" + std::string(setting.Key) + "\"` | `" + std::string(setting.Default) +
                    "` |");
  }
  // As for the man page, both a missing row and a leftover one fail, and so does a default that
  // differs from the table in a single character.
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace glimra::server
