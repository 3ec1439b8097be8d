#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/http_client.hpp"
#include "client/progress.hpp"
#include "common/result.hpp"

namespace glimra::client {

// One request as libcurl's callbacks see it: the reply's head taken line by line, its body kept,
// metered or handed to a sink as it arrives, and the upload body pulled from its source. The
// request functions of http_client.cpp set a handle up, point its callbacks here and turn the
// exchange into their result.

// Whether `text` begins with `prefix`, ASCII letter case ignored.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// The bytes of the latest piece of a download body, handed to the meter's TrackedReader. Once the
// transfer is over it reports the end of the data, or the failure that ended it.
class ArrivingBody final : public ByteSource {
 public:
  void Arrive(std::string_view piece) { piece_ = piece; }
  void Fail(std::string message) { failure_ = std::move(message); }

  Result<std::size_t> Read(std::span<char> buffer) override {
    if (piece_.empty() && failure_) return Error::Io(*failure_);
    std::size_t count = std::min(buffer.size(), piece_.size());
    std::copy_n(piece_.data(), count, buffer.data());
    piece_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view piece_;
  std::optional<std::string> failure_;
};

// The state of one request, shared with libcurl's callbacks.
struct HttpExchange {
  HttpResponse Response;
  bool HeadComplete = false;  // The head of the latest reply has arrived to its blank line.
  ByteSource* Upload = nullptr;
  std::optional<std::string> UploadFailure;
  const DownloadMeter* Meter = nullptr;
  ArrivingBody Arriving;
  std::optional<TrackedReader> Tracker;
  bool BodyStarted = false;
  std::string MeterBuffer;
  bool HeadOnly = false;  // A HEAD: the reply has no body, whatever length it declares.
};

// libcurl's header callback; `user` is the HttpExchange. Takes one header line of a reply; a
// status line starts a new reply (after a redirect or an interim 1xx). Breaks the transfer off
// (returns a count other than `size * count`) when memory runs out or when the head declares a
// body longer than the meter's sink takes, which it records in `BodyFailure`.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);

// libcurl's write callback; `user` is the HttpExchange. Passes a piece of the body to the meter's
// sink or to the kept body, and breaks the transfer off when the body is longer than allowed,
// when the sink fails (its error in `SinkError`) or when memory runs out.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);

// libcurl's read callback for an upload; `user` is the HttpExchange. Reads at most
// kMaxUploadRead bytes from the upload source; a read error aborts the transfer and is kept in
// `UploadFailure`.
std::size_t OnUploadRead(char* buffer, std::size_t size, std::size_t count, void* user);

// The final read of a metered body, which finds the end of the data (or the failure that cut it
// short) and draws the bar one last time.
void EndBody(HttpExchange& exchange, std::optional<std::string> failure);

}  // namespace glimra::client
