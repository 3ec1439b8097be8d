/*
 * Checks the reply that sends a plain HTTP request on to https. RedirectReply takes the Host
 * value, the request target and the https port, and builds the Location from them. Both inputs
 * come from the client and end up in a reply header, so the table mixes ordinary hosts with line
 * breaks, NUL bytes, user names and malformed addresses, which must yield 400 and no Location.
 */
#include "server/redirect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace glimra::server {
namespace {

// Every request gets one of two replies: 308 to the https Location, or 400 when no Location can
// be made from it safely.
TEST(Redirect, SendsEachRequestToTheSameHostAndTargetOverHttps) {
  // Host without a value is a request that names no host, which differs from one whose Host is
  // empty. Location owns its text because one row builds it at run time.
  struct Case {
    std::optional<std::string_view> Host;
    std::string_view Target;
    unsigned short HttpsPort;
    std::string Location;  // Empty: 400.
  };
  // 254 characters, one more than a host name may have here. The row that takes substr(1) from it
  // has 253 and is accepted.
  const std::string longest_name_and_one(254, 'a');
  // The port in the Host is dropped and HttpsPort takes its place, left out when it is 443:
  // "example.org:8080" with 8443 becomes "example.org:8443", and "example.org:80" with 443 becomes
  // "example.org".
  const Case cases[] = {
      {"example.org", "/", 443, "https://example.org/"},
      {"example.org:80", "/download/x?a=1&b=%20", 443, "https://example.org/download/x?a=1&b=%20"},
      {"example.org:8080", "/", 8443, "https://example.org:8443/"},
      {"Example.ORG", "/Upload", 8443, "https://Example.ORG:8443/Upload"},
      {"127.0.0.1:8080", "/?", 8443, "https://127.0.0.1:8443/?"},
      {"[::1]:8080", "/page?x", 8443, "https://[::1]:8443/page?x"},
      {"[::1]", "/", 443, "https://[::1]/"},
      {"[fe80::1:2]:80", "/", 443, "https://[fe80::1:2]/"},
      {"host:", "/", 443, "https://host/"},
      {"my_host.internal", "//other.example/", 443, "https://my_host.internal//other.example/"},
      // The absolute form names its host itself.
      {"ignored", "http://example.org:8080/a?b", 8443, "https://example.org:8443/a?b"},
      {std::nullopt, "HTTP://example.org", 443, "https://example.org/"},
      // No usable host.
      {std::nullopt, "/", 443, ""},
      {"", "/", 443, ""},
      {":8080", "/", 443, ""},
      {"example.org:80:80", "/", 443, ""},
      {"example.org:port", "/", 443, ""},
      {"example.org:123456", "/", 443, ""},
      {"user@example.org", "/", 443, ""},
      {"example.org/evil", "/", 443, ""},
      {"example.org\r\nSet-Cookie: a=b", "/", 443, ""},
      {"example.org\n", "/", 443, ""},
      {"exa mple.org", "/", 443, ""},
      {"ex%41mple.org", "/", 443, ""},
      {"::1", "/", 443, ""},
      {"[::1", "/", 443, ""},
      {"[::1]x", "/", 443, ""},
      {"[not-an-address]", "/", 443, ""},
      {"[]", "/", 443, ""},
      {"[::1]:80\r\nX: y", "/", 443, ""},
      {std::string_view("exa\0mple.org", 12), "/", 443, ""},
      {"ignored", "http://user@evil.example/", 443, ""},
      {longest_name_and_one, "/", 443, ""},
      {std::string_view(longest_name_and_one).substr(1), "/", 443,
       "https://" + std::string(253, 'a') + "/"},
      // No path of visible ASCII.
      {"example.org", "", 443, ""},
      {"example.org", "*", 443, ""},
      {"example.org", "download", 443, ""},
      {"example.org", "/a\r\nSet-Cookie: a=b", 443, ""},
      {"example.org", "/a b", 443, ""},
      {"example.org", "/caf\xc3\xa9", 443, ""},
      {"example.org", "/a\x7f", 443, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.Host.value_or("(none)")) + " " + std::string(test.Target));
    Response reply = RedirectReply(test.Host, test.Target, test.HttpsPort);
    // Holds for both outcomes: the connection ends after the redirect as well as after the
    // refusal.
    EXPECT_TRUE(reply.CloseConnection);
    if (test.Location.empty()) {
      EXPECT_EQ(reply.Status, 400U);
      EXPECT_EQ(reply.Location, "");
    } else {
      EXPECT_EQ(reply.Status, 308U);
      EXPECT_EQ(reply.Location, test.Location);
    }
  }
}

}  // namespace
}  // namespace glimra::server
