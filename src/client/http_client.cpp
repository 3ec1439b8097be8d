#include "client/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace glimra::client {

namespace {

constexpr long kMaxRedirects = 10;
// The largest piece the progress meter reads at a time from an arriving body.
constexpr std::size_t kMeterPiece = 16384;

// libcurl's process-wide set-up, done once before the first handle and undone at exit.
class CurlGlobal {
 public:
  CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  ~CurlGlobal() {
    if (code_ == CURLE_OK) curl_global_cleanup();
  }
  CURLcode Code() const { return code_; }

 private:
  CURLcode code_;
};

CURLcode initCurlOnce() {
  static CurlGlobal global;
  return global.Code();
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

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
struct Exchange {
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

// Whether the body of the current reply goes to the meter's sink.
bool toSink(const Exchange& exchange) {
  return exchange.Meter != nullptr && exchange.Meter->Sink != nullptr &&
         exchange.Response.StatusCode == 200;
}

// Whether the reply declared a body longer than the sink takes.
bool declaredTooLong(const Exchange& exchange) {
  return toSink(exchange) && exchange.Meter->MaxBody >= 0 &&
         exchange.Response.ContentLength > exchange.Meter->MaxBody;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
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
void takeHeaderLine(Exchange& exchange, std::string_view line) {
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
  if (startsWithNoCase(line, kContentLength)) {
    std::string_view value = trim(line.substr(kContentLength.size()));
    std::int64_t length = -1;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size() && length >= 0) {
      response.ContentLength = length;
    }
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Exchange& exchange = *static_cast<Exchange*>(user);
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

// Called once the body of the final reply begins (or, for an empty body, once it has ended).
void startBody(Exchange& exchange) {
  exchange.BodyStarted = true;
  const HttpResponse& response = exchange.Response;
  if (exchange.Meter != nullptr && response.StatusCode == 200) {
    std::int64_t total =
        response.ContentLength > 0 ? response.ContentLength : exchange.Meter->FallbackTotal;
    exchange.Tracker.emplace(exchange.Arriving, total, exchange.Meter->Output);
  }
}

// Keeps the bytes of a body that goes to no sink, up to kMaxKeptBody.
bool keep(Exchange& exchange, std::string_view piece) {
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
bool meter(Exchange& exchange, std::string_view piece) {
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

size_t onBody(char* data, size_t size, size_t count, void* user) {
  Exchange& exchange = *static_cast<Exchange*>(user);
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

// The final read of a metered body, which finds the end of the data (or the failure that cut it
// short) and draws the bar one last time.
void endBody(Exchange& exchange, std::optional<std::string> failure) {
  if (!exchange.BodyStarted) startBody(exchange);
  if (!exchange.Tracker) return;
  if (failure) exchange.Arriving.Fail(std::move(*failure));
  char end[1];
  (void)exchange.Tracker->Read(end);
}

size_t onUploadRead(char* buffer, size_t size, size_t count, void* user) {
  Exchange& exchange = *static_cast<Exchange*>(user);
  std::size_t limit = std::min(size * count, kMaxUploadRead);
  Result<std::size_t> read = exchange.Upload->Read(std::span(buffer, limit));
  if (!read.ok()) {
    exchange.UploadFailure = read.error().Message;
    return CURL_READFUNC_ABORT;
  }
  return read.value();
}

std::string requestError(std::string_view method, const std::string& url, std::string_view cause) {
  std::string text;
  text.reserve(method.size() + url.size() + cause.size() + 5);
  text.append(method).append(" \"").append(url).append("\": ").append(cause);
  return text;
}

// Runs the request configured on `handle` and turns its outcome into a result.
Result<HttpResponse> perform(CURL* handle, Exchange& exchange, std::string_view method,
                             const std::string& url, const char* error_buffer) {
  CURLcode code = curl_easy_perform(handle);
  std::optional<std::string> cause;
  if (code != CURLE_OK) {
    if (exchange.UploadFailure) {
      cause = *exchange.UploadFailure;
    } else if (error_buffer[0] != '\0') {
      cause = error_buffer;
    } else {
      cause = curl_easy_strerror(code);
    }
  }

  // A reply whose head is complete counts even if its body broke off, except for a redirect that
  // was about to be followed and a request whose own body could not be read.
  bool replied = exchange.HeadComplete && exchange.Response.StatusCode >= 200 &&
                 !(exchange.Response.StatusCode >= 300 && exchange.Response.StatusCode < 400) &&
                 !exchange.UploadFailure;
  if (code != CURLE_OK && !replied) return Error::Io(requestError(method, url, *cause));

  long status = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) {
    exchange.Response.StatusCode = status;
  }
  HttpResponse& response = exchange.Response;
  if (cause && !response.BodyFailure && !response.SinkError) response.BodyFailure = *cause;
  if (!exchange.HeadOnly && !response.BodyFailure && response.ContentLength >= 0 &&
      response.BodyBytes < response.ContentLength) {
    response.BodyFailure = "the reply ended after " + std::to_string(response.BodyBytes) +
                           " of its " + std::to_string(response.ContentLength) + " bytes";
  }
  endBody(exchange, std::move(cause));
  return std::move(exchange.Response);
}

// Builds the list of header fields for a request: `fixed` first, then the caller's.
Result<HeaderList> headerList(std::initializer_list<std::string_view> fixed,
                              const RequestOptions& options) {
  HeaderList headers;
  auto add = [&headers](const std::string& header) {
    curl_slist* longer = curl_slist_append(headers.get(), header.c_str());
    if (longer == nullptr) return false;
    (void)headers.release();
    headers.reset(longer);
    return true;
  };
  for (std::string_view header : fixed) {
    if (!add(std::string(header))) return Error::Io("out of memory");
  }
  for (const std::string& header : options.Headers) {
    if (!add(header)) return Error::Io("out of memory");
  }
  return headers;
}

// Makes a handle for `url` with the settings both methods share. `error_buffer` must outlive it.
Result<CurlHandle> newHandle(std::string_view method, const std::string& url, Exchange& exchange,
                             char* error_buffer) {
  if (CURLcode code = initCurlOnce(); code != CURLE_OK) {
    return Error::Io(requestError(method, url, curl_easy_strerror(code)));
  }
  CurlHandle handle(curl_easy_init());
  if (!handle) return Error::Io(requestError(method, url, "cannot create an HTTP client"));
  error_buffer[0] = '\0';
  CURL* raw = handle.get();
  CURLcode code = CURLE_OK;
  auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  set(curl_easy_setopt(raw, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(raw, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(raw, CURLOPT_PROTOCOLS_STR, "http,https"));
  // A request that set out over https never falls back to plain http on a redirect.
  const char* redirect_protocols = startsWithNoCase(url, "https://") ? "https" : "http,https";
  set(curl_easy_setopt(raw, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols));
  set(curl_easy_setopt(raw, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(raw, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(raw, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(raw, CURLOPT_TIMEOUT_MS, 0L));
  set(curl_easy_setopt(raw, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(raw, CURLOPT_HEADERFUNCTION, onHeader));
  set(curl_easy_setopt(raw, CURLOPT_HEADERDATA, &exchange));
  set(curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, onBody));
  set(curl_easy_setopt(raw, CURLOPT_WRITEDATA, &exchange));
  // The trusted roots follow the variables that Unix TLS clients honour; verification stays on.
  for (auto [variable, option] :
       {std::pair{"SSL_CERT_FILE", CURLOPT_CAINFO}, std::pair{"SSL_CERT_DIR", CURLOPT_CAPATH}}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') set(curl_easy_setopt(raw, option, value));
  }
  if (code != CURLE_OK) return Error::Io(requestError(method, url, curl_easy_strerror(code)));
  return handle;
}

}  // namespace

std::string JoinUrl(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const auto& [field, value] : Headers) {
    if (field.size() == name.size() && startsWithNoCase(field, name)) return value;
  }
  return std::nullopt;
}

Result<HttpResponse> HttpPost(const std::string& url, std::string_view content_type,
                              ByteSource& body, const RequestOptions& options) {
  constexpr std::string_view kMethod = "Post";
  char error_buffer[CURL_ERROR_SIZE];
  Exchange exchange;
  exchange.Upload = &body;
  Result<CurlHandle> handle = newHandle(kMethod, url, exchange, error_buffer);
  if (!handle.ok()) return handle.error();

  // A declared length comes with "Expect: 100-continue", so that a refusal arrives before the
  // body is sent. Without one, the body is chunked, and an empty "Expect:" keeps libcurl from
  // asking for 100-continue and then waiting for it.
  std::string content_type_header = "Content-Type: " + std::string(content_type);
  bool declared = options.BodyLength >= 0;
  Result<HeaderList> headers =
      declared ? headerList({content_type_header, "Expect: 100-continue"}, options)
               : headerList({content_type_header, "Transfer-Encoding: chunked", "Expect:"}, options);
  if (!headers.ok()) return Error::Io(requestError(kMethod, url, headers.error().Message));

  CURL* raw = handle.value().get();
  CURLcode code = CURLE_OK;
  auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  set(curl_easy_setopt(raw, CURLOPT_POST, 1L));
  if (declared) {
    set(curl_easy_setopt(raw, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(options.BodyLength)));
  }
  set(curl_easy_setopt(raw, CURLOPT_HTTPHEADER, headers.value().get()));
  set(curl_easy_setopt(raw, CURLOPT_READFUNCTION, onUploadRead));
  set(curl_easy_setopt(raw, CURLOPT_READDATA, &exchange));
  set(curl_easy_setopt(raw, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kMaxUploadRead)));
  if (code != CURLE_OK) return Error::Io(requestError(kMethod, url, curl_easy_strerror(code)));
  return perform(raw, exchange, kMethod, url, error_buffer);
}

Result<HttpResponse> HttpGet(const std::string& url, const DownloadMeter& meter,
                             const RequestOptions& options) {
  constexpr std::string_view kMethod = "Get";
  char error_buffer[CURL_ERROR_SIZE];
  Exchange exchange;
  exchange.Meter = &meter;
  Result<CurlHandle> handle = newHandle(kMethod, url, exchange, error_buffer);
  if (!handle.ok()) return handle.error();
  Result<HeaderList> headers = headerList({}, options);
  if (!headers.ok()) return Error::Io(requestError(kMethod, url, headers.error().Message));
  if (curl_easy_setopt(handle.value().get(), CURLOPT_HTTPHEADER, headers.value().get()) !=
      CURLE_OK) {
    return Error::Io(requestError(kMethod, url, "cannot set the request's headers"));
  }
  return perform(handle.value().get(), exchange, kMethod, url, error_buffer);
}

Result<HttpResponse> HttpHead(const std::string& url, const RequestOptions& options) {
  constexpr std::string_view kMethod = "Head";
  char error_buffer[CURL_ERROR_SIZE];
  Exchange exchange;
  exchange.HeadOnly = true;
  Result<CurlHandle> handle = newHandle(kMethod, url, exchange, error_buffer);
  if (!handle.ok()) return handle.error();
  Result<HeaderList> headers = headerList({}, options);
  if (!headers.ok()) return Error::Io(requestError(kMethod, url, headers.error().Message));
  CURL* raw = handle.value().get();
  if (curl_easy_setopt(raw, CURLOPT_NOBODY, 1L) != CURLE_OK ||
      curl_easy_setopt(raw, CURLOPT_HTTPHEADER, headers.value().get()) != CURLE_OK) {
    return Error::Io(requestError(kMethod, url, "cannot set up the request"));
  }
  return perform(raw, exchange, kMethod, url, error_buffer);
}

Result<HttpResponse> HttpDelete(const std::string& url, const RequestOptions& options) {
  constexpr std::string_view kMethod = "Delete";
  char error_buffer[CURL_ERROR_SIZE];
  Exchange exchange;
  Result<CurlHandle> handle = newHandle(kMethod, url, exchange, error_buffer);
  if (!handle.ok()) return handle.error();
  Result<HeaderList> headers = headerList({}, options);
  if (!headers.ok()) return Error::Io(requestError(kMethod, url, headers.error().Message));
  CURL* raw = handle.value().get();
  if (curl_easy_setopt(raw, CURLOPT_CUSTOMREQUEST, "DELETE") != CURLE_OK ||
      curl_easy_setopt(raw, CURLOPT_HTTPHEADER, headers.value().get()) != CURLE_OK) {
    return Error::Io(requestError(kMethod, url, "cannot set up the request"));
  }
  return perform(raw, exchange, kMethod, url, error_buffer);
}

}  // namespace glimra::client
