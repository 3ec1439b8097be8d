/*
 * Sends HTTP requests through libcurl and returns either the reply or an error. Each request
 * function keeps an error buffer and an HttpExchange on its stack, has newHandle wire both to a
 * fresh handle, adds its own settings and header list, and ends in perform. While
 * curl_easy_perform blocks, the callbacks record the reply in the exchange, and perform then
 * decides whether that counts as a reply. libcurl holds only pointers to the buffer, the exchange
 * and the header list, so all three must stay in place until perform returns.
 */
#include "client/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "client/http_exchange.hpp"

namespace glimra::client {

namespace {

// A long because curl_easy_setopt is variadic and reads a long for this option. One redirect more
// makes the transfer fail while the status is still 3xx, which perform reports as an error.
constexpr long kMaxRedirects = 10;

// libcurl's process-wide set-up, done once before the first handle and undone at exit.
class CurlGlobal {
 public:
  CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
  ~CurlGlobal() {
    // Only a successful curl_global_init may be paired with a cleanup.
    if (code_ == CURLE_OK) curl_global_cleanup();
  }
  CURLcode Code() const { return code_; }

 private:
  CURLcode code_;
};

// The function-local static makes the first call do the set-up, even when threads race for it. A
// failure is remembered too: later calls return the same code without trying again.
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

std::string requestError(std::string_view method, const std::string& url, std::string_view cause) {
  std::string text;
  // The 5 covers the punctuation: a space and a quote before the URL, then a quote, a colon and a
  // space after it.
  text.reserve(method.size() + url.size() + cause.size() + 5);
  text.append(method).append(" \"").append(url).append("\": ").append(cause);
  return text;
}

// Runs the request configured on `handle` and turns its outcome into a result.
Result<HttpResponse> perform(CURL* handle, HttpExchange& exchange, std::string_view method,
                             const std::string& url, const char* error_buffer) {
  CURLcode code = curl_easy_perform(handle);
  std::optional<std::string> cause;
  if (code != CURLE_OK) {
    // The most specific cause wins. When the body source failed, libcurl itself knows only that a
    // callback aborted, so the source's own message goes first; the general text for the code is
    // used only when the error buffer stayed empty.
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
  // The cause is always set here, because it is filled whenever the code is not CURLE_OK.
  if (code != CURLE_OK && !replied) return Error::Io(requestError(method, url, *cause));

  long status = 0;
  // A status of 0 means libcurl saw no response code, so the one parsed from the status line is
  // then kept.
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0) {
    exchange.Response.StatusCode = status;
  }
  HttpResponse& response = exchange.Response;
  // A reason recorded by a callback, such as a body over its limit, says more than libcurl's
  // general write error and is not overwritten.
  if (cause && !response.BodyFailure && !response.SinkError) response.BodyFailure = *cause;
  // With 100 bytes declared and 60 received, the reason reads "the reply ended after 60 of its 100
  // bytes". A length of -1 declares nothing to compare with, and a HEAD reply may declare a length
  // although no body follows.
  if (!exchange.HeadOnly && !response.BodyFailure && response.ContentLength >= 0 &&
      response.BodyBytes < response.ContentLength) {
    response.BodyFailure = "the reply ended after " + std::to_string(response.BodyBytes) +
                           " of its " + std::to_string(response.ContentLength) + " bytes";
  }
  // Must come before the response is moved out, since EndBody may still read its status and length
  // to start the meter of an empty body.
  EndBody(exchange, std::move(cause));
  return std::move(exchange.Response);
}

// Builds the list of header fields for a request: `fixed` first, then the caller's.
Result<HeaderList> headerList(std::initializer_list<std::string_view> fixed,
                              const RequestOptions& options) {
  HeaderList headers;
  auto add = [&headers](const std::string& header) {
    // The append copies the string and returns null on failure, leaving the old list intact and
    // still owned. On success the head of a non-empty list stays the same, so ownership is
    // released before the reset; otherwise the reset would free the list just extended.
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
Result<CurlHandle> newHandle(std::string_view method, const std::string& url,
                             HttpExchange& exchange, char* error_buffer) {
  if (CURLcode code = initCurlOnce(); code != CURLE_OK) {
    return Error::Io(requestError(method, url, curl_easy_strerror(code)));
  }
  CurlHandle handle(curl_easy_init());
  if (!handle) return Error::Io(requestError(method, url, "cannot create an HTTP client"));
  // Cleared so that perform can tell whether libcurl wrote a message.
  error_buffer[0] = '\0';
  CURL* raw = handle.get();
  CURLcode code = CURLE_OK;
  // Keeps the first failure and ignores later results, so one check after all the options is
  // enough.
  auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  set(curl_easy_setopt(raw, CURLOPT_ERRORBUFFER, error_buffer));
  set(curl_easy_setopt(raw, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(raw, CURLOPT_PROTOCOLS_STR, "http,https"));
  // A request that set out over https never falls back to plain http on a redirect.
  const char* redirect_protocols = StartsWithNoCase(url, "https://") ? "https" : "http,https";
  set(curl_easy_setopt(raw, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols));
  set(curl_easy_setopt(raw, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(raw, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(raw, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(raw, CURLOPT_TIMEOUT_MS, 0L));
  set(curl_easy_setopt(raw, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(raw, CURLOPT_HEADERFUNCTION, OnHeader));
  set(curl_easy_setopt(raw, CURLOPT_HEADERDATA, &exchange));
  set(curl_easy_setopt(raw, CURLOPT_WRITEFUNCTION, OnBody));
  set(curl_easy_setopt(raw, CURLOPT_WRITEDATA, &exchange));
  // The trusted roots follow the variables that Unix TLS clients honour; verification stays on.
  for (auto [variable, option] :
       {std::pair{"SSL_CERT_FILE", CURLOPT_CAINFO}, std::pair{"SSL_CERT_DIR", CURLOPT_CAPATH}}) {
    // An unset and an empty variable both leave libcurl's default in place.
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

// The view points into Headers, so it is valid only while this response lives and its headers are
// unchanged.
std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const auto& [field, value] : Headers) {
    // Equal sizes turn the prefix test into a full match; without that check "Content" would find
    // "Content-Type".
    if (field.size() == name.size() && StartsWithNoCase(field, name)) return value;
  }
  return std::nullopt;
}

Result<HttpResponse> HttpPost(const std::string& url, std::string_view content_type,
                              ByteSource& body, const RequestOptions& options) {
  constexpr std::string_view kMethod = "Post";
  char error_buffer[CURL_ERROR_SIZE];
  HttpExchange exchange;
  exchange.Upload = &body;
  Result<CurlHandle> handle = newHandle(kMethod, url, exchange, error_buffer);
  if (!handle.ok()) return handle.error();

  // A declared length comes with "Expect: 100-continue", so that a refusal arrives before the
  // body is sent. Without one, the body is chunked, and an empty "Expect:" keeps libcurl from
  // asking for 100-continue and then waiting for it.
  std::string content_type_header = "Content-Type: " + std::string(content_type);
  // Zero counts as declared, so an empty body can be announced as such; only a negative length
  // selects chunked encoding.
  bool declared = options.BodyLength >= 0;
  Result<HeaderList> headers =
      declared ? headerList({content_type_header, "Expect: 100-continue"}, options)
               : headerList({content_type_header, "Transfer-Encoding: chunked", "Expect:"}, options);
  // headerList knows neither method nor URL, so its bare message is wrapped here.
  if (!headers.ok()) return Error::Io(requestError(kMethod, url, headers.error().Message));

  CURL* raw = handle.value().get();
  CURLcode code = CURLE_OK;
  auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) code = result;
  };
  set(curl_easy_setopt(raw, CURLOPT_POST, 1L));
  // No POSTFIELDS is set, so libcurl pulls the body through OnUploadRead and takes its length from
  // this option.
  if (declared) {
    set(curl_easy_setopt(raw, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(options.BodyLength)));
  }
  set(curl_easy_setopt(raw, CURLOPT_HTTPHEADER, headers.value().get()));
  set(curl_easy_setopt(raw, CURLOPT_READFUNCTION, OnUploadRead));
  set(curl_easy_setopt(raw, CURLOPT_READDATA, &exchange));
  set(curl_easy_setopt(raw, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kMaxUploadRead)));
  if (code != CURLE_OK) return Error::Io(requestError(kMethod, url, curl_easy_strerror(code)));
  return perform(raw, exchange, kMethod, url, error_buffer);
}

Result<HttpResponse> HttpGet(const std::string& url, const DownloadMeter& meter,
                             const RequestOptions& options) {
  constexpr std::string_view kMethod = "Get";
  char error_buffer[CURL_ERROR_SIZE];
  HttpExchange exchange;
  exchange.Meter = &meter;
  Result<CurlHandle> handle = newHandle(kMethod, url, exchange, error_buffer);
  if (!handle.ok()) return handle.error();
  // Without caller headers the list is null, which leaves libcurl's default headers in place.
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
  HttpExchange exchange;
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
  HttpExchange exchange;
  Result<CurlHandle> handle = newHandle(kMethod, url, exchange, error_buffer);
  if (!handle.ok()) return handle.error();
  Result<HeaderList> headers = headerList({}, options);
  if (!headers.ok()) return Error::Io(requestError(kMethod, url, headers.error().Message));
  CURL* raw = handle.value().get();
  // Replaces only the method word; libcurl otherwise treats the transfer as a GET, so a reply body
  // still reaches OnBody. No meter is set, so it is kept without a bar.
  if (curl_easy_setopt(raw, CURLOPT_CUSTOMREQUEST, "DELETE") != CURLE_OK ||
      curl_easy_setopt(raw, CURLOPT_HTTPHEADER, headers.value().get()) != CURLE_OK) {
    return Error::Io(requestError(kMethod, url, "cannot set up the request"));
  }
  return perform(raw, exchange, kMethod, url, error_buffer);
}

}  // namespace glimra::client
