#include "client/http_exchange.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <new>
#include <utility>

namespace glimra::client {

namespace {

// The largest piece the progress meter reads at a time from an arriving body.
constexpr std::size_t kMeterPiece = 16384;

// Whether the body of the current reply goes to the meter's sink.
bool toSink(const HttpExchange& exchange) {
  return exchange.Meter != nullptr && exchange.Meter->Sink != nullptr &&
         exchange.Response.StatusCode == 200;
}

// Whether the reply declared a body longer than the sink takes.
bool declaredTooLong(const HttpExchange& exchange) {
  return toSink(exchange) && exchange.Meter->MaxBody >= 0 &&
         exchange.Response.ContentLength > exchange.Meter->MaxBody;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Takes one header line of a reply. A status line starts a new reply (after a redirect or an
// interim 1xx), so everything learnt about the previous one is dropped.
void takeHeaderLine(HttpExchange& exchange, std::string_view line) {
  HttpResponse& response = exchange.Response;
  if (line.starts_with("HTTP/")) {
    response = HttpResponse{};
    exchange.HeadComplete = false;
    exchange.BodyStarted = false;
    exchange.Tracker.reset();
    std::size_t space = line.find(' ');
    std::string_view status = space == std::string_view::npos ? "" : trim(line.substr(space + 1));
    response.Status = status;
    std::from_chars(status.data(), status.data() + status.size(), response.StatusCode);
    return;
  }
  if (trim(line).empty()) {
    exchange.HeadComplete = true;
    return;
  }
  if (exchange.HeadComplete) return;  // A trailer after a chunked body.
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    response.Headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trim(line.substr(colon + 1))));
  }
  constexpr std::string_view kContentLength = "content-length:";
  if (StartsWithNoCase(line, kContentLength)) {
    std::string_view value = trim(line.substr(kContentLength.size()));
    std::int64_t length = -1;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size() && length >= 0) {
      response.ContentLength = length;
    }
  }
}

// Called once the body of the final reply begins (or, for an empty body, once it has ended).
void startBody(HttpExchange& exchange) {
  exchange.BodyStarted = true;
  const HttpResponse& response = exchange.Response;
  if (exchange.Meter != nullptr && response.StatusCode == 200) {
    std::int64_t total =
        response.ContentLength > 0 ? response.ContentLength : exchange.Meter->FallbackTotal;
    exchange.Tracker.emplace(exchange.Arriving, total, exchange.Meter->Output);
  }
}

// Keeps the bytes of a body that goes to no sink, up to kMaxKeptBody.
bool keep(HttpExchange& exchange, std::string_view piece) {
  std::string& body = exchange.Response.Body;
  if (body.size() + piece.size() > kMaxKeptBody) {
    exchange.Response.BodyFailure =
        "the reply is longer than " + std::to_string(kMaxKeptBody) + " bytes";
    return false;
  }
  body.append(piece);
  return true;
}

// Passes an arriving piece through the meter's reader (one bar per read) to the sink or the kept
// body.
bool meter(HttpExchange& exchange, std::string_view piece) {
  exchange.Arriving.Arrive(piece);
  exchange.MeterBuffer.resize(kMeterPiece);
  while (!piece.empty()) {
    std::size_t count = std::min(piece.size(), kMeterPiece);
    Result<std::size_t> read =
        exchange.Tracker->Read(std::span(exchange.MeterBuffer.data(), count));
    if (!read.ok() || read.value() != count) return false;
    std::string_view bytes(exchange.MeterBuffer.data(), count);
    if (toSink(exchange)) {
      if (Result<void> written = exchange.Meter->Sink->Write(bytes); !written.ok()) {
        exchange.Response.SinkError = written.error();
        return false;
      }
    } else if (!keep(exchange, bytes)) {
      return false;
    }
    piece.remove_prefix(count);
  }
  return true;
}

}  // namespace

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  HttpExchange& exchange = *static_cast<HttpExchange*>(user);
  try {
    takeHeaderLine(exchange, std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    return 0;  // Any count but the one given breaks the transfer off.
  }
  if (exchange.HeadComplete && declaredTooLong(exchange)) {
    // Refused before any of the body is read, so that no time is spent on it.
    exchange.Response.BodyFailure = "the reply declares " +
                                    std::to_string(exchange.Response.ContentLength) +
                                    " bytes, more than any drop holds";
    return 0;
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  HttpExchange& exchange = *static_cast<HttpExchange*>(user);
  std::string_view piece(data, size * count);
  try {
    if (!exchange.BodyStarted) startBody(exchange);
    HttpResponse& response = exchange.Response;
    response.BodyBytes += static_cast<std::int64_t>(piece.size());
    if (toSink(exchange) && exchange.Meter->MaxBody >= 0 &&
        response.BodyBytes > exchange.Meter->MaxBody) {
      response.BodyFailure = "the reply is longer than any drop (more than " +
                             std::to_string(exchange.Meter->MaxBody) + " bytes)";
      return 0;
    }
    bool taken = exchange.Tracker ? meter(exchange, piece) : keep(exchange, piece);
    if (!taken) return 0;  // Any count but the one given breaks the transfer off.
  } catch (const std::bad_alloc&) {
    return 0;  // Not enough memory for the body: the transfer breaks off.
  }
  return piece.size();
}

void EndBody(HttpExchange& exchange, std::optional<std::string> failure) {
  if (!exchange.BodyStarted) startBody(exchange);
  if (!exchange.Tracker) return;
  if (failure) exchange.Arriving.Fail(std::move(*failure));
  char end[1];
  (void)exchange.Tracker->Read(end);
}

size_t OnUploadRead(char* buffer, size_t size, size_t count, void* user) {
  HttpExchange& exchange = *static_cast<HttpExchange*>(user);
  std::size_t limit = std::min(size * count, kMaxUploadRead);
  Result<std::size_t> read = exchange.Upload->Read(std::span(buffer, limit));
  if (!read.ok()) {
    exchange.UploadFailure = read.error().Message;
    return CURL_READFUNC_ABORT;
  }
  return read.value();
}

}  // namespace glimra::client
