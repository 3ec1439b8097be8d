#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/failure.hpp"

namespace glimra::client {

// The path that makes `Send` read standard input.
inline constexpr std::string_view kStandardInputPath = "-";

// Whether `Send` prints, after the command, a link that opens the drop in the daemon's web page.
enum class DropLink { kOmit, kPrint };

// Whether `Send` draws that link as a QR code too, for a phone's camera.
enum class DropQrCode { kOmit, kDraw };

// How `Send` reports the drop it made.
enum class SendReport {
  kConsole,  // Every message and the drop's lines on standard output, for a person.
  kJson,     // One JSON object on standard output and nothing else there: every message, the
             // progress and a QR code go to standard error.
};

// What `Send` does besides sealing and uploading the file.
struct SendChoices {
  DropLink Link = DropLink::kOmit;
  DropQrCode QrCode = DropQrCode::kOmit;
  SendReport Report = SendReport::kConsole;
  // When not empty, the most the daemon is asked to keep the drop (checked by the caller to be a
  // duration).
  std::string_view ExpireAfter;
  // The name the drop carries instead of the file's.
  std::optional<std::string> ChosenName;
  // When not empty, the passphrase the drop needs as well as its key (checked by the caller to be
  // usable, crypto::IsUsablePassphrase).
  std::string_view Passphrase;
};

// Returns the link that opens drop `id` with `key_text` in the web page of the daemon at
// `server_url`: the base URL (without trailing slashes), "/#id=", the id, "&key=" and the key
// text. The key rides in the fragment, which browsers never send to a server.
std::string DropLinkUrl(std::string_view server_url, std::string_view id,
                        std::string_view key_text);

// Whether the daemon at `server_url` serves the web page that DropLinkUrl leads to: a HEAD of its
// root is answered 200. A request that gets no reply counts as no.
bool ServesPage(const std::string& server_url);

// Seals the file at `path` into a drop and uploads it to the daemon at `server_url`, printing the
// progress and then the item id, the key text, when the daemon says so the time the drop dies,
// and the command that fetches the drop to standard output. With `DropLink::kPrint` it then asks
// the daemon whether it serves the page (ServesPage) and prints the link when it does, a line
// saying there is none otherwise; with `DropQrCode::kDraw` it draws the link as a QR code
// (QrCodeText; colours forced when its stream is a terminal), or prints one line saying there is
// none. With `SendReport::kJson` the drop is reported as one JSON object instead: "id", "key",
// "command" (the get command), "link" (only when the daemon serves the page, which is then always
// asked), "expires" (the UTC time the daemon gave, when it gave one) and "sealed_size" (bytes
// uploaded). The upload carries the verifier of the drop's take token, so that only the key's
// holder can take or delete the drop, and asks the daemon to keep the drop no longer than
// `choices.ExpireAfter` when that is set. With `choices.Passphrase` the drop is a passphrase drop:
// sealed under the key derived from the drop key and the passphrase, uploaded with the split
// verifier, its key text in the "pass." form, and -json says "passphrase": true. A `path` of "-"
// (kStandardInputPath) reads standard input, copied first to a private temporary file as any pipe
// is and bounded in the same way; that drop is called "stdin.txt". `choices.ChosenName` replaces the name the drop carries,
// otherwise the last element of the path; it is refused unless the receiver would save it as it
// is (ChosenNameProblem). Returns what failed otherwise: the chosen name, the file (missing,
// unreadable, over the limit, a name too long, a temporary copy that could not be made), the seal
// (a broken random source or cipher), or the daemon (no reply, a refusal, a reply that is no item
// id).
[[nodiscard]] Outcome Send(const std::string& server_url, const std::string& path,
                           const SendChoices& choices = {});

// The line that says when a drop dies: "Expires: " and `expires` in local time, with the time
// left from `now`, e.g. "Expires: 2026-12-17 04:20:00 CET (in 24h)".
std::string ExpiryLine(std::chrono::system_clock::time_point expires,
                       std::chrono::system_clock::time_point now);

}  // namespace glimra::client
