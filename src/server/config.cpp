/*
 * Turns a JSON settings document into a Config. One table, `kSettings`, ties each key to its
 * description, its default and a function that checks a value and sets a field; decoding, the
 * defaults and the published descriptions all work from it. LoadConfig reads the file, has
 * DecodeConfig apply it member by member and check the settings that depend on each other, then
 * logs the keys it did not know. A file that cannot be read gives the table's defaults, while one
 * that is read starts from Config{}, so leaving out a key can differ from its default.
 */
#include "server/config.hpp"

#include <strings.h>

#include <array>
#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <system_error>
#include <vector>

#include "common/drop_facts.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/duration.hpp"
#include "server/address_share.hpp"
#include "server/listen_address.hpp"
#include "server/settings_document.hpp"

namespace glimra::server {
namespace {

namespace json = boost::json;

// Sets one field of `config` from a settings value, or fails with what was expected (the words
// after "expected"), leaving `config` as it was.
using Take = Result<void> (*)(const json::value& value, Config& config);

// Takes just the words after "expected"; DecodeConfig puts the source and the key before them and
// the value found behind, so a new check should word its text to fit between the two.
Error expected(std::string what) { return Error::InvalidInput(std::move(what)); }

// A failure whose message is whole without the value, which must not be shown: "expected WHAT,
// but WHY". Told apart from the others by its kind.
Error expectedWithoutValue(std::string what_and_why) {
  // The kind is only a mark here: DecodeConfig looks for it to leave out the value, and turns the
  // failure into an InvalidInput one.
  return Error{ErrorKind::kForbidden, std::move(what_and_why)};
}

// The field is a template argument, so one function serves each plain text setting and still has
// the function type that `Take` asks for. The text itself is not checked, so an empty one passes
// too.
template <std::string Config::*kField>
Result<void> takeText(const json::value& value, Config& config) {
  if (!value.is_string()) return expected("a string");
  config.*kField = std::string(value.get_string());
  return {};
}

// The port is text so that a service name works too; a number is the mistake to point at.
Result<void> takePort(const json::value& value, Config& config) {
  if (!value.is_string()) return expected("a string, such as \"8080\" (write the port in quotes)");
  config.Port = std::string(value.get_string());
  return {};
}

template <bool Config::*kField>
Result<void> takeSwitch(const json::value& value, Config& config) {
  // Takes the JSON literals alone: 1, or "true" in quotes, is refused.
  if (!value.is_bool()) return expected("true or false");
  config.*kField = value.get_bool();
  return {};
}

// A Redis URL, parsed here so that one that cannot be used stops the daemon with the other
// settings. The value is never repeated, since it may hold a password; an empty one means the
// storage directory.
Result<void> takeStore(const json::value& value, Config& config) {
  if (!value.is_string()) return expected("a string");
  if (value.get_string().empty()) {
    // Clears a URL set before, so when the key comes twice in different case, a later empty value
    // wins.
    config.Store.reset();
    return {};
  }
  Result<store::RedisUrl> url = store::ParseRedisUrl(value.get_string());
  if (!url.ok()) {
    std::string_view why = url.error().Message;
    // Drops the seven characters of "store: " so the reason reads on after "a Redis URL, but".
    if (why.starts_with("store: ")) why.remove_prefix(7);
    return expectedWithoutValue("a Redis URL, but " + std::string(why));
  }
  config.Store = std::move(url).value();
  return {};
}

// Which integers a setting takes.
enum class IntegerRange { kAny, kZeroOrMore, kMinusOneOrMore };

// The most any integer setting takes unless its row says less.
constexpr std::int64_t kLargestInteger = INT64_MAX;

// Checks an integer against a lower end picked by `kRange` and an upper end `kMost`, both allowed
// values. The limits are template arguments, so each row can name its own and still give a
// function of the `Take` type.
template <std::int64_t Config::*kField, IntegerRange kRange, std::int64_t kMost = kLargestInteger>
Result<void> takeInteger(const json::value& value, Config& config) {
  const std::int64_t least = kRange == IntegerRange::kZeroOrMore       ? 0
                             : kRange == IntegerRange::kMinusOneOrMore ? -1
                                                                       : INT64_MIN;
  const std::string range = "an integer from " + std::to_string(least) + " to " +
                            std::to_string(kMost);
  // Names the upper end only when a row lowers it: kZeroOrMore without a cap gives "an integer of
  // 0 or more", with a cap of 4096 "an integer from 0 to 4096", and kAny without a cap plain "an
  // integer".
  std::string what = kMost != kLargestInteger ? range
                     : least == INT64_MIN
                         ? std::string("an integer")
                         : "an integer of " + std::to_string(least) + " or more";
  std::int64_t number = 0;
  if (value.is_int64()) {
    number = value.get_int64();
  } else if (value.is_uint64()) {
    // The parser uses uint64 just for integers above the int64 maximum, such as
    // 9223372036854775808. "An integer of 0 or more" would not tell what is wrong with that one,
    // so this message names the upper end.
    return expected(least == INT64_MIN ? std::string("an integer up to ") + std::to_string(kMost)
                                       : range);
  } else {
    // Numbers with a fraction or an exponent land here too: 10.0 and 1e3 are doubles to the
    // parser.
    return expected(what);
  }
  if (number < least || number > kMost) return expected(what);
  config.*kField = number;
  return {};
}

// A list of peer addresses, each IPv4 or IPv6.
template <std::vector<std::string> Config::*kField>
Result<void> takeAddresses(const json::value& value, Config& config) {
  constexpr std::string_view kWhat = "a list of IP addresses, such as [\"10.0.0.2\", \"fd00::2\"]";
  if (!value.is_array()) return expected(std::string(kWhat));
  // Gathered aside and moved in at the end, so a bad entry leaves the field as it was. An empty
  // list passes and clears the field.
  std::vector<std::string> addresses;
  for (const json::value& item : value.get_array()) {
    // The type is tested first because `get_string` throws on another kind. The parsed address is
    // dropped: the field keeps the text.
    if (!item.is_string() || !ParsePeerAddress(item.get_string())) {
      return expected(std::string(kWhat) + " (" + shownValue(item) + " is none)");
    }
    addresses.emplace_back(item.get_string());
  }
  config.*kField = std::move(addresses);
  return {};
}

// "HOST:PORT" or "[IPV6]:PORT", or empty for none.
Result<void> takeAdminAddress(const json::value& value, Config& config) {
  constexpr std::string_view kWhat =
      "HOST:PORT in a string, such as \"127.0.0.1:9100\" or \"[::1]:9100\", or \"\" for none";
  if (!value.is_string()) return expected(std::string(kWhat));
  // Handled before parsing, since an empty string means no listener rather than a bad address.
  if (value.get_string().empty()) {
    config.Admin.reset();
    return {};
  }
  std::optional<AdminEndpoint> endpoint = ParseAdminAddress(value.get_string());
  if (!endpoint) return expected(std::string(kWhat));
  config.Admin = std::move(endpoint);
  return {};
}

// Which durations a setting takes.
enum class DurationRange { kAny, kMoreThanZero };

// Which durations pass depends on the row: zero is refused for retention, which must be more than
// zero, and accepted for idle_timeout, where it means no limit.
template <std::chrono::nanoseconds Config::*kField, DurationRange kRange>
Result<void> takeDuration(const json::value& value, Config& config) {
  constexpr std::string_view kForm = "such as \"90s\", \"1h30m\" or \"1.5h\"";
  std::string what = kRange == DurationRange::kAny ? "a duration" : "a duration of more than zero";
  if (!value.is_string()) return expected(what + " in a string, " + std::string(kForm));
  Result<std::chrono::nanoseconds> parsed = ParseDuration(value.get_string());
  // The parser's own message is dropped in favour of one that shows the form.
  if (!parsed.ok()) return expected(what + ", " + std::string(kForm));
  if (kRange == DurationRange::kMoreThanZero &&
      parsed.value() <= std::chrono::nanoseconds::zero()) {
    // The form was right and only the amount too small, so the examples are left out.
    return expected(what);
  }
  config.*kField = parsed.value();
  return {};
}

// One row of the settings table.
// The decimal digits of a number that is not negative, for a default written in the table.
constexpr std::array<char, 21> decimalDigits(std::int64_t value) {
  // Digits come out lowest first: 120 fills '0', '2', '1', and the second loop turns them round to
  // "120". An int64 has at most 19 digits, so 21 places leave zero bytes at the end.
  std::array<char, 21> reversed{};
  std::size_t count = 0;
  // The test comes last so that 0 still gives one digit.
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  std::array<char, 21> digits{};
  for (std::size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  return digits;
}
// The default cap on an upload: the sealed text of the largest drop a sender makes.
constexpr std::array<char, 21> kMaxSealedSizeDigits = decimalDigits(kMaxSealedSize);
// Reads up to the first zero byte, which `decimalDigits` leaves after the digits; the array has
// static storage, so the view stays valid.
constexpr std::string_view kMaxSealedSizeText(kMaxSealedSizeDigits.data());

struct Setting {
  SettingDescription Shown;
  Take Apply;
};

// Every setting: key, type, default as written in a settings file, description, and the function
// that checks a value and sets the field. A file that is read does not fall back to these
// defaults: a key it lacks keeps its value in Config{}.
const Setting kSettings[] = {
    {{"port", "string", "\"8080\"",
      "TCP port, as a string; a service name works too. Missing from a file, the system picks "
      "one."},
     takePort},
    {{"storage_path", "string", "\"./uploads\"",
      "Directory of the items, created at start-up. Missing or empty: the working directory, "
      "never swept."},
     takeText<&Config::StoragePath>},
    {{"max_file_size", "integer", kMaxSealedSizeText,
      "Cap in bytes on one upload body (the sealed text). The default takes the largest drop a "
      "sender makes: a 10 MiB file with a 255-byte name. Missing from a file, or 0 or less: "
      "every upload that is not empty is refused."},
     takeInteger<&Config::MaxFileSize, IntegerRange::kAny>},
    {{"retention", "duration", "\"24h\"",
      "Age past which an item nobody took is removed; more than zero."},
     takeDuration<&Config::Retention, DurationRange::kMoreThanZero>},
    {{"bind_address", "string", "\"\"", "Address to listen on; empty means all interfaces."},
     takeText<&Config::BindAddress>},
    {{"header_timeout", "duration", "\"30s\"",
      "A request's whole header must arrive within this; 0 or less means no limit."},
     takeDuration<&Config::HeaderTimeout, DurationRange::kAny>},
    {{"body_timeout", "duration", "\"60s\"",
      "A body or a reply that moves nothing this long ends its connection; 0 or less means no "
      "limit."},
     takeDuration<&Config::BodyTimeout, DurationRange::kAny>},
    {{"idle_timeout", "duration", "\"120s\"",
      "A kept-alive connection without a next request is closed after this; 0 or less means no "
      "limit."},
     takeDuration<&Config::IdleTimeout, DurationRange::kAny>},
    {{"stop_grace", "duration", "\"10s\"",
      "On SIGTERM or SIGINT, how long requests in progress may finish; 0 or less means no limit."},
     takeDuration<&Config::StopGrace, DurationRange::kAny>},
    {{"max_connections", "integer", "0",
      "Connections served at once; 0 means half the descriptor limit."},
     takeInteger<&Config::MaxConnections, IntegerRange::kZeroOrMore>},
    {{"threads", "integer", "0",
      "Event loops, each on a thread of its own; 0 means one for each CPU the process may use "
      "(its affinity mask, within its cgroup's CPU quota), at most 4096."},
     takeInteger<&Config::Threads, IntegerRange::kZeroOrMore, kMaxThreads>},
    {{"max_connections_per_address", "integer", "-1",
      "Connections one IPv4 address or IPv6 /64 may hold at once; -1 means a quarter of "
      "max_connections but at least 64, 0 means no share."},
     takeInteger<&Config::MaxConnectionsPerAddress, IntegerRange::kMinusOneOrMore>},
    {{"trusted_addresses", "list of addresses", "[]",
      "Peer addresses without a share of the connections, such as a load balancer in front."},
     takeAddresses<&Config::TrustedAddresses>},
    {{"forwarded_address_header", "string", "\"\"",
      "A header, such as \"X-Forwarded-For\", in which a trusted address forwards its client's "
      "address; each request it forwards counts against that address's share. Empty means none."},
     takeText<&Config::ForwardedAddressHeader>},
    {{"header_timeout_under_pressure", "duration", "\"5s\"",
      "The header deadline while more than three quarters of max_connections are open; 0 or less "
      "means header_timeout alone."},
     takeDuration<&Config::HeaderTimeoutUnderPressure, DurationRange::kAny>},
    {{"upload_budget", "integer", "1073741824",
      "Bytes all uploads in progress may declare together; 0 or less means no budget."},
     takeInteger<&Config::UploadBudget, IntegerRange::kAny>},
    {{"min_free_space", "integer", "67108864",
      "New uploads are refused while the storage has fewer bytes free; 0 or less means no floor."},
     takeInteger<&Config::MinFreeSpace, IntegerRange::kAny>},
    {{"min_body_rate", "integer", "1024",
      "An upload or reply body must average at least this many bytes per second after its first "
      "10 seconds; 0 means none."},
     takeInteger<&Config::MinBodyRate, IntegerRange::kZeroOrMore>},
    {{"sync", "boolean", "false", "true makes each item durable before its 200."},
     takeSwitch<&Config::Sync>},
    {{"web", "boolean", "false",
      "true serves the page that sends and opens drops at /, and its limits at /limits.json."},
     takeSwitch<&Config::Web>},
    {{"store", "string", "\"\"",
      "Where items live: empty means the storage directory, a redis:// or unix:// URL means "
      "Redis, a redis+cluster:// URL a Redis Cluster."},
     takeStore},
    {{"store_prefix", "string", "\"glimra:\"", "With Redis, what every key begins with."},
     takeText<&Config::StorePrefix>},
    {{"admin_address", "string", "\"\"",
      "HOST:PORT of the listener for /healthz and /metrics; empty means none."},
     takeAdminAddress},
    {{"sweep_interval", "duration", "\"1h\"",
      "How often the storage directory is swept; more than zero."},
     takeDuration<&Config::SweepInterval, DurationRange::kMoreThanZero>},
    {{"tls_certificate", "string", "\"\"",
      "PEM file of the certificate, followed by its chain: set with tls_private_key, the listener "
      "speaks https only (TLS 1.2 and 1.3). Empty means plain HTTP."},
     takeText<&Config::TlsCertificate>},
    {{"tls_private_key", "string", "\"\"", "PEM file of the certificate's private key."},
     takeText<&Config::TlsPrivateKey>},
    {{"http_redirect_port", "string", "\"\"",
      "With https only: TCP port, as a string, of a plain-HTTP listener on bind_address that "
      "answers every request with a 308 redirect to the same host and path over https. Empty "
      "means none."},
     takeText<&Config::HttpRedirectPort>},
};

// strncasecmp compares no more than the given count, so the sizes are compared first: otherwise
// "portal" would match "port". "PORT" does match it.
bool keyMatches(std::string_view key, std::string_view name) {
  return key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0;
}

// Gives null for a key with no row. The pointer leads into the constant table, so it stays valid.
const Setting* findSetting(std::string_view key) {
  for (const Setting& setting : kSettings) {
    if (keyMatches(key, setting.Shown.Key)) return &setting;
  }
  return nullptr;
}

}  // namespace

std::span<const SettingDescription> SettingDescriptions() {
  // Built on the first call and kept until the program ends, so the returned span stays valid;
  // later calls give the same rows.
  static const std::vector<SettingDescription> descriptions = [] {
    std::vector<SettingDescription> rows;
    for (const Setting& setting : kSettings) rows.push_back(setting.Shown);
    return rows;
  }();
  return descriptions;
}

Config DefaultConfig() {
  Config config;
  for (const Setting& setting : kSettings) {
    std::error_code error;
    // The defaults are JSON text and go through the same checks as a file, which is why text
    // defaults carry inner quotes: "\"8080\"" parses to a string, as takePort wants, and "0" to a
    // number.
    json::value value = json::parse(setting.Shown.Default, error);
    // A default that does not pass its own row is a fault of the table, which the tests catch.
    if (!error) (void)setting.Apply(value, config);
  }
  return config;
}

Result<Config> DecodeConfig(std::string_view json, std::string_view source,
                            std::vector<std::string>* unknown_keys) {
  // The parameter `json` hides the namespace alias, but a name before `::` is looked up among
  // namespaces and types only, so `json::value` still means the library's.
  Result<json::value> document = parseDocument(json, source);
  if (!document.ok()) return document.error();
  if (!document.value().is_object()) {
    return Error::InvalidInput(Printable(source) +
                               ": expected one JSON object of settings, found " +
                               shownValue(document.value()));
  }
  Config config;
  // Members are visited in document order, so of two keys that differ only in case the later wins.
  for (const auto& member : document.value().get_object()) {
    const Setting* setting = findSetting(member.key());
    if (setting == nullptr) {
      // An unknown key is no error: it is collected for the caller, or passed over when
      // `unknown_keys` is null, and the remaining keys still count.
      if (unknown_keys != nullptr) unknown_keys->emplace_back(member.key());
      continue;
    }
    // The first bad value ends the decoding, so the caller gets either a full Config or one
    // message.
    if (Result<void> taken = setting->Apply(member.value(), config); !taken.ok()) {
      // A value that must not be shown: the message says what is wrong with it instead.
      if (taken.error().Kind == ErrorKind::kForbidden) {
        // Leaves out the ", found" part, which would repeat the value.
        return Error::InvalidInput(Printable(source) + ": \"" + std::string(setting->Shown.Key) +
                                   "\": expected " + taken.error().Message);
      }
      return Error::InvalidInput(Printable(source) + ": \"" + std::string(setting->Shown.Key) +
                                 "\": expected " + taken.error().Message + ", found " +
                                 shownValue(member.value()));
    }
  }
  // Checked after the loop, since the two keys may come in any order. The comparison is true when
  // exactly one is empty.
  if (config.TlsCertificate.empty() != config.TlsPrivateKey.empty()) {
    return Error::InvalidInput(Printable(source) +
                               ": \"tls_certificate\" and \"tls_private_key\" go together: set "
                               "both for https, or neither");
  }
  // Looking at the certificate is enough: past the check above, both are set or neither is.
  if (!config.HttpRedirectPort.empty() && config.TlsCertificate.empty()) {
    return Error::InvalidInput(Printable(source) +
                               ": \"http_redirect_port\" redirects to https: set "
                               "\"tls_certificate\" and \"tls_private_key\" too, or leave it out");
  }
  return config;
}

Result<Config> LoadConfig(const std::string& path) {
  Result<std::string> contents = ReadFile(path);
  if (!contents.ok()) {
    LogLine("Config file not found, using defaults.");
    return DefaultConfig();
  }
  std::vector<std::string> unknown_keys;
  Result<Config> config = DecodeConfig(contents.value(), path, &unknown_keys);
  // Returns before the unknown keys are logged: on a bad value the caller gets the error alone.
  if (!config.ok()) return config;
  for (const std::string& key : unknown_keys) {
    LogLine(Printable(path) + ": unknown key \"" + Printable(key) + "\" ignored");
  }
  return config;
}

}  // namespace glimra::server
