#include "client/get.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "client/http_client.hpp"
#include "client/payload.hpp"
#include "common/file.hpp"
#include "crypto/envelope.hpp"

namespace glimra::client {

namespace {

// The total the download bar measures against when the daemon declares no length.
constexpr std::int64_t kFallbackTotal = 10485760;

void print(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stdout); }

// Returns the name the received file is saved under: "downloaded_" and the part of the received
// name after its last "/", so that the file always lands in the working directory.
std::string outputName(std::string_view filename) {
  std::size_t slash = filename.rfind('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::string name = "downloaded_";
  name.append(filename);
  return name;
}

// Writes the received bytes to `name` (0644, created or truncated). A name holding a NUL byte is
// refused before the file system sees it, which would otherwise cut the name short at that byte.
Result<void> saveFile(const std::string& name, std::string_view data) {
  if (name.find('\0') != std::string::npos) {
    return Error::InvalidInput(SystemErrorText("open", name, EINVAL));
  }
  return WriteFile(name, data, O_CREAT | O_TRUNC);
}

// Drops the bytes of `buffer` and gives its memory back.
void release(std::string& buffer) { std::string().swap(buffer); }

}  // namespace

Result<void> Get(const std::string& server_url, const std::string& id,
                 const std::string& key_text) {
  print("Connecting to Dead Drop...\n");
  Result<HttpResponse> response =
      HttpGet(server_url + "/download/" + id, DownloadMeter{stdout, kFallbackTotal});
  if (!response.ok()) return Error::Io("Connection error: " + response.error().Message + "\n");
  if (response.value().StatusCode != 200) {
    return Error::NotFound("Error: File not found, expired, or already retrieved.\n");
  }

  print("Decrypting... ");
  Result<std::string> key = crypto::DecodeKeyText(key_text);
  if (!key.ok()) return Error::InvalidInput("Error: Invalid key format.\n");
  Result<std::string> plaintext = crypto::Decrypt(response.value().Body, key.value());
  if (!plaintext.ok()) return Error::Crypto("\nError: Decryption failed. Incorrect key?\n");
  release(response.value().Body);

  Result<SecurePayload> payload = ReadPayloadJson(plaintext.value());
  if (!payload.ok()) {
    // Not a payload record: the text of an older sender, shown exactly as it is.
    print("\nWarning: Legacy text format detected.\n");
    print(plaintext.value());
    (void)std::fflush(stdout);
    return {};
  }
  release(plaintext.value());
  print("Done.\n");

  std::string name = outputName(payload.value().Filename);
  if (Result<void> saved = saveFile(name, payload.value().Data); !saved.ok()) {
    return Error{saved.error().Kind, "Error writing file: " + saved.error().Message + "\n"};
  }
  print("\n[SUCCESS] Saved as: " + name + "\n");
  (void)std::fflush(stdout);
  return {};
}

}  // namespace glimra::client
