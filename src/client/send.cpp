#include "client/send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "client/console_text.hpp"
#include "client/envelope_source.hpp"
#include "client/http_client.hpp"
#include "client/input_spool.hpp"
#include "client/payload.hpp"
#include "client/progress.hpp"
#include "common/file.hpp"
#include "common/unique_fd.hpp"
#include "common/drop_protocol.hpp"
#include "common/duration.hpp"
#include "common/time_text.hpp"
#include "crypto/base64.hpp"
#include "crypto/envelope.hpp"
#include "crypto/take_token.hpp"

namespace glimra::client {

namespace {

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

// Whether `text` is an item id: a UUID in canonical lower-case text form.
bool isItemId(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (dash_place ? c != '-' : !hex) return false;
  }
  return true;
}

// The bytes of an open file, in order.
class FileSource final : public ByteSource {
 public:
  FileSource(UniqueFd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    while (true) {
      ssize_t count = ::read(file_.get(), buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) {
        return Error::Io("Error: Cannot read file: " + SystemErrorText("read", path_, errno) +
                         "\n");
      }
    }
  }

 private:
  UniqueFd file_;
  std::string path_;
};

// The file to send, opened, with its size known before any of it is sealed.
struct OpenedFile {
  FileSource Source;
  std::int64_t Size;
};

Error cannotRead(std::string_view operation, const std::string& path, int error_number) {
  return Error::Io("Error: Cannot read file: " + SystemErrorText(operation, path, error_number) +
                   "\n");
}

// Opens `path`. A regular file is read later, piece by piece; anything else (a pipe, a device) is
// copied now to a temporary file, but no further than one byte past the limit, so that an endless
// source is refused with the limit and memory stays bounded whatever the source.
Result<OpenedFile> openFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return cannotRead("open", path, errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return cannotRead("read", path, errno);
  if (S_ISDIR(status.st_mode)) return cannotRead("read", path, EISDIR);
  FileSource source(std::move(file), path);
  if (S_ISREG(status.st_mode)) {
    std::int64_t size = status.st_size;
    if (size > kMaxFileSize) return Error::TooLarge("Error: File exceeds 10MB limit.\n");
    return OpenedFile{std::move(source), size};
  }
  Result<SpooledInput> spooled = SpoolInput(source);
  if (!spooled.ok()) return spooled.error();
  return OpenedFile{FileSource(std::move(spooled.value().File), path), spooled.value().Size};
}

// A failure of the key or the seal can only come from a broken random source or cipher: the
// message goes to standard error, after what standard output holds so far.
Error sealFailure(std::string_view what, const Error& error) {
  (void)std::fflush(stdout);
  std::string message = "\nError: ";
  message.append(what).append(": ").append(error.Message).append("\n");
  return Error::Internal(std::move(message));
}

// The lines that follow the server-error line of a 413: how large the sealed drop was and, when
// the daemon says, the most it takes.
std::string tooLargeLines(const HttpResponse& response, std::int64_t sealed_size) {
  std::string lines = "The sealed drop is " + std::to_string(sealed_size) + " bytes";
  if (std::optional<std::string_view> cap = response.Header(kMaxSizeHeader); cap) {
    lines.append("; this server takes at most ")
        .append(EscapeControls(*cap, LineBreaks::kEscape))
        .append(" bytes");
  }
  lines.append(".\n");
  return lines;
}

}  // namespace

std::string ExpiryLine(std::chrono::system_clock::time_point expires,
                       std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(expires));
  std::tm local{};
  char text[64] = "";
  if (::localtime_r(&seconds, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) {
    return "Expires: " + FormatUtcTime(expires);
  }
  std::string line = "Expires: ";
  line.append(text).append(" (in ").append(FormatDuration(expires - now)).append(")");
  return line;
}

std::string DropLinkUrl(std::string_view server_url, std::string_view id,
                        std::string_view key_text) {
  std::string link = JoinUrl(server_url, "/#id=");
  link.append(id).append("&key=").append(key_text);
  return link;
}

bool ServesPage(const std::string& server_url) {
  Result<HttpResponse> reply = HttpHead(JoinUrl(server_url, "/"));
  return reply.ok() && reply.value().StatusCode == 200;
}

Result<void> Send(const std::string& server_url, const std::string& path, DropLink link,
                  std::string_view expire_after) {
  Result<FileInfo> info = StatFile(path);
  if (!info.ok()) {
    return Error{info.error().Kind, "Error: File not found: " + info.error().Message + "\n"};
  }
  if (info.value().Size > kMaxFileSize) return Error::TooLarge("Error: File exceeds 10MB limit.\n");

  std::string name = lastPathElement(path);
  // The daemon's default cap is worked out for names up to this length.
  if (static_cast<std::int64_t>(name.size()) > kMaxNameLength) {
    return Error::TooLarge("Error: File name exceeds " + std::to_string(kMaxNameLength) +
                           " bytes.\n");
  }
  print("Reading " + name + "...\n");
  // A file-size limit then fails a write of the spool (EFBIG) instead of ending the process.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  Result<OpenedFile> file = openFile(path);
  if (!file.ok()) return file.error();
  ByteSource& data = file.value().Source;

  print("Encrypting... ");
  Result<std::string> key = crypto::GenerateKey();
  if (!key.ok()) return sealFailure("cannot make a drop key", key.error());
  Result<std::string> token = crypto::DeriveTakeToken(key.value());
  if (!token.ok()) return sealFailure("cannot derive the take token", token.error());
  Result<std::string> verifier = crypto::Sha256(token.value());
  if (!verifier.ok()) return sealFailure("cannot derive the take token", verifier.error());
  Result<EnvelopeSource> envelope = EnvelopeSource::Start(data, name, key.value());
  if (!envelope.ok()) return sealFailure("cannot seal the file", envelope.error());
  print("Done.\n");

  // The file is sealed as the upload pulls it; the text's length, known from the file's size and
  // name, is the bar's total and the declared length of the upload.
  std::int64_t sealed_size = EnvelopeSource::TextLength(name, file.value().Size);
  TrackedReader tracked(envelope.value(), sealed_size, stdout);
  RequestOptions request;
  request.BodyLength = sealed_size;
  request.Headers.push_back(std::string(kVerifierHeader) + ": " +
                            crypto::EncodeBase64(verifier.value(), crypto::Base64Alphabet::kUrlSafe));
  if (!expire_after.empty()) {
    request.Headers.push_back(std::string(kExpireAfterHeader) + ": " + std::string(expire_after));
  }
  print("Uploading to Dead Drop...\n");
  Result<HttpResponse> response =
      HttpPost(JoinUrl(server_url, "/upload"), "text/plain", tracked, request);
  if (const std::optional<Error>& failure = envelope.value().Failure(); failure) {
    if (failure->Kind == ErrorKind::kInternal) return sealFailure("cannot seal the file", *failure);
    return Error{failure->Kind, "\n" + failure->Message};
  }
  if (!response.ok()) {
    return Error::Io("\nConnection error: " +
                     EscapeControls(response.error().Message, LineBreaks::kEscape) + "\n");
  }
  if (response.value().StatusCode != 200) {
    std::string message =
        "\nServer Error: " + EscapeControls(response.value().Status, LineBreaks::kEscape) + "\n";
    if (response.value().StatusCode == 413) message += tooLargeLines(response.value(), sealed_size);
    return Error::Io(std::move(message));
  }

  std::string_view id = response.value().Body;
  while (id.ends_with('\n') || id.ends_with('\r')) id.remove_suffix(1);
  if (response.value().BodyFailure || !isItemId(id)) {
    return Error::Io("\nServer Error: unexpected reply\n");
  }
  std::string key_text = crypto::EncodeKeyText(key.value());
  print("\n[SECURE DROP CREATED]\n");
  print("ID:  " + std::string(id) + "\n");
  print("KEY: " + key_text + "\n");
  // A daemon that does not say when the drop dies (an older one) leaves the line out.
  if (std::optional<std::string_view> header = response.value().Header(kExpiresHeader); header) {
    if (std::optional<std::chrono::system_clock::time_point> expires = ParseUtcTime(*header);
        expires) {
      print(ExpiryLine(*expires, std::chrono::system_clock::now()) + "\n");
    }
  }
  print("\nTo retrieve:\n");
  print("glimra get -id " + std::string(id) + " -key " + key_text + "\n");
  if (link == DropLink::kPrint) {
    // The link leads to the daemon's web page, which a daemon serves only when told to. What is
    // printed so far is out before the daemon is asked.
    (void)std::fflush(stdout);
    if (ServesPage(server_url)) {
      print("\nOr open in a browser:\n" + DropLinkUrl(server_url, id, key_text) + "\n");
    } else {
      print("\nNo browser link: this daemon does not serve the web page.\n");
    }
  }
  (void)std::fflush(stdout);
  return {};
}

}  // namespace glimra::client
