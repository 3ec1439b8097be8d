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
      {"", "must begin with redis:// or unix://"},
      {"http://host", "must begin with redis:// or unix://"},
      {"rediss://host", "must begin with redis:// or unix://"},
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

}  // namespace
}  // namespace glimra::store
