#include "client/send.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "client/http_client.hpp"
#include "client/payload.hpp"
#include "client/progress.hpp"
#include "common/file.hpp"
#include "crypto/envelope.hpp"

namespace glimra::client {

namespace {

// The largest file a drop takes.
constexpr std::int64_t kMaxFileSize = 10485760;

void print(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stdout); }

// Returns the last element of `path`: trailing slashes do not count, a path of slashes alone is
// "/" and an empty path is ".".
std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Reads the file and writes it as payload JSON under `name`. The file's bytes are released before
// this returns, so only the JSON stays in memory.
Result<std::string> readPayloadJson(const std::string& path, std::string name) {
  Result<std::string> contents = ReadFile(path);
  if (!contents.ok()) {
    return Error{contents.error().Kind,
                 "Error: Cannot read file: " + contents.error().Message + "\n"};
  }
  SecurePayload payload{std::move(name), std::move(contents).value()};
  return WritePayloadJson(payload);
}

// A failure of the key or the seal can only come from a broken random source or cipher: the
// message goes to standard error, after what standard output holds so far.
Error sealFailure(std::string_view what, const Error& error) {
  (void)std::fflush(stdout);
  std::string message = "\nError: ";
  message.append(what).append(": ").append(error.Message).append("\n");
  return Error::Internal(std::move(message));
}

}  // namespace

Result<void> Send(const std::string& server_url, const std::string& path) {
  Result<FileInfo> info = StatFile(path);
  if (!info.ok()) {
    return Error{info.error().Kind, "Error: File not found: " + info.error().Message + "\n"};
  }
  if (info.value().Size > kMaxFileSize) return Error::TooLarge("Error: File exceeds 10MB limit.\n");

  std::string name = lastPathElement(path);
  print("Reading " + name + "...\n");
  Result<std::string> payload_json = readPayloadJson(path, std::move(name));
  if (!payload_json.ok()) return payload_json.error();

  print("Encrypting... ");
  Result<std::string> key = crypto::GenerateKey();
  if (!key.ok()) return sealFailure("cannot make a drop key", key.error());
  Result<std::string> envelope = crypto::Encrypt(payload_json.value(), key.value());
  if (!envelope.ok()) return sealFailure("cannot seal the file", envelope.error());
  std::string().swap(payload_json.value());  // Only the envelope text is needed from here on.
  print("Done.\n");

  const std::string& envelope_text = envelope.value();
  MemorySource body(envelope_text);
  TrackedReader tracked(body, static_cast<std::int64_t>(envelope_text.size()), stdout);
  print("Uploading to Dead Drop...\n");
  Result<HttpResponse> response = HttpPost(server_url + "/upload", "text/plain", tracked);
  if (!response.ok()) return Error::Io("\nConnection error: " + response.error().Message + "\n");
  if (response.value().StatusCode != 200) {
    return Error::Io("\nServer Error: " + response.value().Status + "\n");
  }

  const std::string& id = response.value().Body;
  std::string key_text = crypto::EncodeKeyText(key.value());
  print("\n[SECURE DROP CREATED]\n");
  print("ID:  " + id + "\n");
  print("KEY: " + key_text + "\n");
  print("\nTo retrieve:\n");
  print("glimra get -id " + id + " -key " + key_text + "\n");
  (void)std::fflush(stdout);
  return {};
}

}  // namespace glimra::client
