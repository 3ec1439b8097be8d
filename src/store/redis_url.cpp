#include "store/redis_url.hpp"

#include <algorithm>

namespace glimra::store {
namespace {

// An empty text counts as no number, and a sign or a space is refused like any other character.
bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number from `low` to `high`, or -1.
int numberIn(std::string_view text, int low, int high) {
  // At most nine digits, so the largest value, 999999999, fits an int and the loop below can't
  // overflow. Leading zeros count towards the nine.
  if (!allDigits(text) || text.size() > 9) return -1;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value >= low && value <= high ? value : -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false when an escape is cut short or not hexadecimal.
bool percentDecode(std::string_view text, std::string& out) {
  // On failure `out` keeps what was decoded so far, so callers must drop it.
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2 refuses
    // it, while "%41" passes and gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= text.size()) return false;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Callers pass fixed texts only, which keeps a password in a malformed URL out of the error.
Error invalid(std::string_view what) { return Error::InvalidInput("store: " + std::string(what)); }

// Takes "[user]:password" (percent-encoded) into `url`. The messages never repeat the text.
Result<void> takeUserInformation(std::string_view text, RedisUrl& url) {
  // Split at the first colon and before decoding, so a password may hold further colons as they
  // are, but a user name needs %3A for one. The user may be empty.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return invalid("the user information needs a password after a colon, as in :password@");
  }
  if (!percentDecode(text.substr(0, colon), url.User) ||
      !percentDecode(text.substr(colon + 1), url.Password)) {
    return invalid("the user information holds a broken %-escape");
  }
  if (url.Password.empty()) return invalid("the password after the colon is empty");
  return {};
}

// Takes the query of a unix:// URL, which may only choose the database: "db=N".
Result<void> takeUnixQuery(std::string_view query, RedisUrl& url) {
  constexpr std::string_view kDatabase = "db=";
  while (!query.empty()) {
    std::string_view parameter = query.substr(0, query.find('&'));
    // Drops the parameter and the "&" behind it. The last parameter has no "&", so for "db=3" the
    // min keeps the removal at 4 rather than 5, past the end. When db is repeated, the last one
    // wins.
    query.remove_prefix(std::min(query.size(), parameter.size() + 1));
    if (parameter.starts_with("password=")) {
      return invalid("the password goes before the socket path, as in unix://:password@/path");
    }
    if (!parameter.starts_with(kDatabase)) {
      return invalid("a unix:// URL takes only db=N after the ?, as in unix:///path?db=3");
    }
    url.Database = numberIn(parameter.substr(kDatabase.size()), 0, 999999);
    if (url.Database < 0) return invalid("the db after the ? must be a database number");
  }
  return {};
}

// "unix://[[user]:password@]/path/to/socket[?db=N]": the password and the database as a redis://
// URL takes them, since the path leaves no room for a database number.
Result<RedisUrl> parseUnixUrl(std::string_view rest) {
  RedisUrl url;
  // Looked for in the whole rest, so a "#" in the password must be written %23.
  if (rest.find('#') != std::string_view::npos) {
    return invalid("a fragment is not supported in the URL");
  }
  std::size_t slash = rest.find('/');
  std::string_view before_path = rest.substr(0, slash);
  if (slash == std::string_view::npos || (!before_path.empty() && !before_path.ends_with('@'))) {
    return invalid("a unix:// URL needs an absolute socket path, as in unix:///run/redis.sock");
  }
  if (!before_path.empty()) {
    before_path.remove_suffix(1);
    if (Result<void> taken = takeUserInformation(before_path, url); !taken.ok()) {
      return taken.error();
    }
  }
  std::string_view path = rest.substr(slash);
  std::size_t question = path.find('?');
  // The path is taken literally, with no %-decoding, up to the first "?".
  url.SocketPath = std::string(path.substr(0, question));
  if (question != std::string_view::npos) {
    if (Result<void> taken = takeUnixQuery(path.substr(question + 1), url); !taken.ok()) {
      return taken.error();
    }
  }
  return url;
}

// Takes "host[:port]" (an IPv6 address in brackets) into `address`.
Result<void> takeAddress(std::string_view authority, RedisAddress& address) {
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("an IPv6 address lacks its closing ]");
    address.Host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return invalid("only a port may follow the IPv6 address");
    }
    if (!after.empty()) port = after.substr(1);
    if (!after.empty() && port.empty()) return invalid("the port after the colon is empty");
  } else {
    // An IPv6 address without brackets fails here: "fe80::1" splits into the host "fe80" and the
    // port ":1", which is no number.
    std::size_t colon = authority.find(':');
    address.Host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return invalid("the port after the colon is empty");
    }
  }
  if (address.Host.empty()) return invalid("the URL names no host");
  // With no port given, address.Port keeps the default of RedisAddress.
  if (!port.empty()) {
    address.Port = numberIn(port, 1, 65535);
    if (address.Port < 0) return invalid("the port must be a number from 1 to 65535");
  }
  return {};
}

}  // namespace

Result<RedisUrl> ParseRedisUrl(std::string_view text) {
  RedisUrl url;
  constexpr std::string_view kUnix = "unix://";
  constexpr std::string_view kRedis = "redis://";
  constexpr std::string_view kCluster = "redis+cluster://";
  if (text.starts_with(kUnix)) return parseUnixUrl(text.substr(kUnix.size()));
  bool cluster = text.starts_with(kCluster);
  if (!cluster && !text.starts_with(kRedis)) {
    return invalid("the URL must begin with redis://, redis+cluster:// or unix://");
  }
  std::string_view rest = text.substr(cluster ? kCluster.size() : kRedis.size());
  // This runs before the user information is split off, so a "?" or "#" in a password must be
  // percent-encoded, as must a "/", which would end the authority below.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return invalid("a query or fragment is not supported in the URL");
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path =
      authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view();

  // The user information ends at the last "@", since a password may hold one.
  std::size_t user_information_size = 0;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user_information = authority.substr(0, at);
    authority = authority.substr(at + 1);
    user_information_size = at + 1;
    if (Result<void> taken = takeUserInformation(user_information, url); !taken.ok()) {
      return taken.error();
    }
  }

  if (cluster) {
    // The authority has lost its user information by now, so that size is added back before
    // comparing. Anything left over starts with a slash, and even a bare trailing one is refused.
    if (user_information_size + authority.size() < rest.size()) {
      return invalid("a redis+cluster:// URL takes no database: a Cluster has only database 0");
    }
    // One seed per turn: "a:7000,b" gives "a:7000", then "b", whose size equals what is left and
    // ends the loop. An empty seed, as after a trailing comma, fails in takeAddress for want of a
    // host.
    while (true) {
      std::string_view seed = authority.substr(0, authority.find(','));
      RedisAddress address;
      if (Result<void> taken = takeAddress(seed, address); !taken.ok()) return taken.error();
      url.ClusterSeeds.push_back(std::move(address));
      if (seed.size() == authority.size()) break;
      authority.remove_prefix(seed.size() + 1);
    }
    url.Host = url.ClusterSeeds.front().Host;
    url.Port = url.ClusterSeeds.front().Port;
    return url;
  }
  RedisAddress address;
  if (Result<void> taken = takeAddress(authority, address); !taken.ok()) return taken.error();
  url.Host = std::move(address.Host);
  url.Port = address.Port;
  if (!path.empty()) {
    url.Database = numberIn(path, 0, 999999);
    if (url.Database < 0) return invalid("the path must be a database number, as in /0");
  }
  return url;
}

// The seeds are tested before the plain host, because parsing a Cluster's URL also fills Host and
// Port from the first seed.
std::string ShownUrl(const RedisUrl& url) {
  if (!url.SocketPath.empty()) {
    std::string shown = "unix://" + url.SocketPath;
    if (url.Database != 0) shown += "?db=" + std::to_string(url.Database);
    return shown;
  }
  if (!url.ClusterSeeds.empty()) {
    std::string shown = "redis+cluster://";
    for (const RedisAddress& seed : url.ClusterSeeds) {
      // Compares positions, not values, so a seed listed twice still gets its comma.
      if (&seed != &url.ClusterSeeds.front()) shown.push_back(',');
      shown.append(ShownAddress(seed));
    }
    return shown;
  }
  std::string shown = "redis://";
  shown.append(ShownAddress({url.Host, url.Port}));
  shown.append("/").append(std::to_string(url.Database));
  return shown;
}

std::string ShownAddress(const RedisAddress& address) {
  std::string shown;
  // Only an IPv6 host holds a colon; takeAddress stripped its brackets, and they go back so that
  // the port stays distinct: "::1" with 6379 gives "[::1]:6379".
  if (address.Host.find(':') != std::string::npos) {
    shown.append("[").append(address.Host).append("]");
  } else {
    shown.append(address.Host);
  }
  shown.append(":").append(std::to_string(address.Port));
  return shown;
}

}  // namespace glimra::store
