#include "store/redis_url.hpp"

#include <gtest/gtest.h>

namespace glimra::store {
namespace {

TEST(RedisUrl, ParsesTheFormsItTakes) {
  struct Case {
    const char* Text;
    const char* Host;
    int Port;
    const char* SocketPath;
    int Database;
    const char* User;
    const char* Password;
    const char* Shown;
  };
  const Case cases[] = {
      {"redis://localhost", "localhost", 6379, "", 0, "", "", "redis://localhost:6379/0"},
      {"redis://10.0.0.5:6380/3", "10.0.0.5", 6380, "", 3, "", "", "redis://10.0.0.5:6380/3"},
      {"redis://host/", "host", 6379, "", 0, "", "", "redis://host:6379/0"},
      {"redis://:s3cret@host:1/15", "host", 1, "", 15, "", "s3cret", "redis://host:1/15"},
      {"redis://app:p%40ss%3Aw@host", "host", 6379, "", 0, "app", "p@ss:w", "redis://host:6379/0"},
      {"redis://:a@b@host", "host", 6379, "", 0, "", "a@b", "redis://host:6379/0"},
      {"redis://[::1]:7000/2", "::1", 7000, "", 2, "", "", "redis://[::1]:7000/2"},
      {"redis://[::1]", "::1", 6379, "", 0, "", "", "redis://[::1]:6379/0"},
      {"unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0, "", "",
       "unix:///run/redis/redis.sock"},
      // A socket takes its password and database as redis:// does, the database after "?db=".
      {"unix://:s3cret@/run/redis.sock?db=3", "", 6379, "/run/redis.sock", 3, "", "s3cret",
       "unix:///run/redis.sock?db=3"},
      {"unix://app:p%40ss%2F@/run/r@dis.sock", "", 6379, "/run/r@dis.sock", 0, "app", "p@ss/",
       "unix:///run/r@dis.sock"},
      {"unix:///run/redis.sock?db=0", "", 6379, "/run/redis.sock", 0, "", "",
       "unix:///run/redis.sock"},
  };
  for (const Case& test : cases) {
    Result<RedisUrl> url = ParseRedisUrl(test.Text);
    ASSERT_TRUE(url.ok()) << test.Text << ": " << url.error().Message;
    EXPECT_EQ(url.value().Host, test.Host) << test.Text;
    EXPECT_EQ(url.value().Port, test.Port) << test.Text;
    EXPECT_EQ(url.value().SocketPath, test.SocketPath) << test.Text;
    EXPECT_EQ(url.value().Database, test.Database) << test.Text;
    EXPECT_EQ(url.value().User, test.User) << test.Text;
    EXPECT_EQ(url.value().Password, test.Password) << test.Text;
    EXPECT_EQ(ShownUrl(url.value()), test.Shown) << test.Text;
  }
}

TEST(RedisUrl, RefusesWhatItCannotUseWithoutRepeatingThePassword) {
  struct Case {
    const char* Text;
    const char* Complaint;
  };
  const Case cases[] = {
      {"", "must begin with redis://, redis+cluster:// or unix://"},
      {"http://host", "must begin with redis://, redis+cluster:// or unix://"},
      {"rediss://host", "must begin with redis://, redis+cluster:// or unix://"},
      {"redis+cluster://:hunter2@host:7000/0", "takes no database"},
      {"redis+cluster://:hunter2@host:7000/", "takes no database"},
      {"redis+cluster://:hunter2@a:7000,b:7001/3", "takes no database"},
      {"redis+cluster://:hunter2@a:7000,", "names no host"},
      {"redis+cluster://:hunter2@a:7000,,b", "names no host"},
      {"redis+cluster://:hunter2@a:7000,b:0", "port must be a number from 1 to 65535"},
      {"redis+cluster://:hunter2@a?db=1", "query or fragment"},
      {"redis+cluster://hunter2@a:7000", "needs a password after a colon"},
      {"redis://", "names no host"},
      {"redis://:hunter2@", "names no host"},
      {"redis://:hunter2@host:", "port after the colon is empty"},
      {"redis://:hunter2@host:0", "port must be a number from 1 to 65535"},
      {"redis://:hunter2@host:65536", "port must be a number from 1 to 65535"},
      {"redis://:hunter2@host:63x9", "port must be a number from 1 to 65535"},
      {"redis://:hunter2@host/db1", "database number"},
      {"redis://:hunter2@host/-1", "database number"},
      {"redis://:hunter2@host/0/1", "database number"},
      {"redis://:hunter2@host?timeout=1", "query or fragment"},
      {"redis://hunter2@host", "needs a password after a colon"},
      {"redis://:@host", "password after the colon is empty"},
      {"redis://:hunter2%4@host", "broken %-escape"},
      {"redis://:hunter2%zz@host", "broken %-escape"},
      {"redis://[::1", "lacks its closing ]"},
      {"redis://[::1]x", "only a port may follow"},
      {"unix://relative.sock", "absolute socket path"},
      {"unix://:hunter2@relative.sock", "absolute socket path"},
      {"unix://:hunter2", "absolute socket path"},
      {"unix://hunter2@/run/redis.sock", "needs a password after a colon"},
      {"unix://:hunter2%zz@/run/redis.sock", "broken %-escape"},
      {"unix://:@/run/redis.sock", "password after the colon is empty"},
      {"unix:///run/redis.sock?password=hunter2", "the password goes before the socket path"},
      {"unix:///run/redis.sock?db=1&password=hunter2", "the password goes before the socket path"},
      {"unix:///run/redis.sock?timeout=hunter2", "takes only db=N"},
      {"unix:///run/redis.sock?db=hunter2", "must be a database number"},
      {"unix:///run/redis.sock?db=-1", "must be a database number"},
      {"unix:///run/redis.sock#hunter2", "fragment is not supported"},
  };
  for (const Case& test : cases) {
    Result<RedisUrl> url = ParseRedisUrl(test.Text);
    ASSERT_FALSE(url.ok()) << test.Text;
    EXPECT_EQ(url.error().Kind, ErrorKind::kInvalidInput) << test.Text;
    EXPECT_NE(url.error().Message.find(test.Complaint), std::string::npos)
        << test.Text << ": " << url.error().Message;
    EXPECT_EQ(url.error().Message.find("hunter2"), std::string::npos) << url.error().Message;
  }
}

// A Cluster's seeds, in the order written; the first is also the URL's host and port.
TEST(RedisUrl, ParsesTheSeedsOfACluster) {
  struct Case {
    const char* Text;
    std::vector<RedisAddress> Seeds;
    const char* Password;
    const char* Shown;
  };
  const Case cases[] = {
      {"redis+cluster://10.0.0.5:7000", {{"10.0.0.5", 7000}}, "",
       "redis+cluster://10.0.0.5:7000"},
      {"redis+cluster://a,b:7001,[::1]:7002",
       {{"a", 6379}, {"b", 7001}, {"::1", 7002}},
       "",
       "redis+cluster://a:6379,b:7001,[::1]:7002"},
      {"redis+cluster://app:s3%2Ccret@a:7000,b:7000",
       {{"a", 7000}, {"b", 7000}},
       "s3,cret",
       "redis+cluster://a:7000,b:7000"},
  };
  for (const Case& test : cases) {
    Result<RedisUrl> url = ParseRedisUrl(test.Text);
    ASSERT_TRUE(url.ok()) << test.Text << ": " << url.error().Message;
    EXPECT_EQ(url.value().ClusterSeeds, test.Seeds) << test.Text;
    EXPECT_EQ(url.value().Host, test.Seeds.front().Host) << test.Text;
    EXPECT_EQ(url.value().Port, test.Seeds.front().Port) << test.Text;
    EXPECT_EQ(url.value().Database, 0) << test.Text;
    EXPECT_EQ(url.value().Password, test.Password) << test.Text;
    EXPECT_EQ(ShownUrl(url.value()), test.Shown) << test.Text;
  }
}

}  // namespace
}  // namespace glimra::store
