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

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "client/drop_name.hpp"
#include "client/envelope_source.hpp"
#include "client/http_client.hpp"
#include "client/input_spool.hpp"
#include "client/progress.hpp"
#include "client/qr_code.hpp"
#include "common/drop_facts.hpp"
#include "common/drop_protocol.hpp"
#include "common/duration.hpp"
#include "common/file.hpp"
#include "common/time_text.hpp"
#include "common/unique_fd.hpp"
#include "crypto/base64.hpp"
#include "crypto/envelope.hpp"
#include "crypto/passphrase.hpp"
#include "crypto/random.hpp"
#include "crypto/take_token.hpp"

namespace glimra::client {

namespace {

void print(std::FILE* stream, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stream);
}

// Returns the last element of `path`: trailing slashes do not count, a path of slashes alone is
// "/" and an empty path is ".".
std::string lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The bytes of an open file, in order. A failed read is kIo with the failed system call.
class FileSource final : public ByteSource {
 public:
  FileSource(UniqueFd file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    while (true) {
      ssize_t count = ::read(file_.get(), buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) {
        failed_ = true;
        return Error::Io(SystemErrorText("read", path_, errno));
      }
    }
  }

  // Whether a read failed, so that its error is told from the errors of whoever reads it.
  bool Failed() const { return failed_; }

 private:
  UniqueFd file_;
  std::string path_;
  bool failed_ = false;
};

// The file to send, opened, with its size known before any of it is sealed.
struct OpenedFile {
  FileSource Source;
  std::int64_t Size;
};

Failure cannotRead(std::string_view operation, const std::string& path, int error_number) {
  return {.Kind = FailureKind::kFileUnreadable,
          .Cause = SystemErrorText(operation, path, error_number)};
}

// The failure of a reader of `file` (the spool or the envelope): a read of the file, the size
// limit, or the envelope's sealer. Nothing else fails them.
Failure readFailure(const FileSource& file, const Error& error, Preceding before) {
  if (file.Failed()) {
    return {.Kind = FailureKind::kFileUnreadable, .Cause = error.Message, .Before = before};
  }
  if (error.Kind == ErrorKind::kTooLarge) {
    return {.Kind = FailureKind::kFileTooLarge, .Before = before};
  }
  if (error.Kind == ErrorKind::kInternal) {
    return {.Kind = FailureKind::kFileNotSealed, .Cause = error.Message, .Before = before};
  }
  return {.Kind = FailureKind::kSealerFailed, .Cause = error.Message, .Before = before};
}

// Copies `source` (named `name`) to a temporary file and opens that into `opened`, no further
// than one byte past the limit, so that an endless source is refused with the limit.
Outcome spool(FileSource& source, const std::string& name, std::optional<OpenedFile>& opened) {
  Result<SpooledInput> spooled = SpoolInput(source);
  if (!spooled.ok()) {
    if (source.Failed() || spooled.error().Kind == ErrorKind::kTooLarge) {
      return readFailure(source, spooled.error(), Preceding::kLineEnd);
    }
    return Failure{.Kind = FailureKind::kSpoolFailed, .Cause = spooled.error().Message};
  }
  opened.emplace(
      OpenedFile{FileSource(std::move(spooled.value().File), name), spooled.value().Size});
  return {};
}

// Opens `path` into `opened`. A regular file is read later, piece by piece; anything else (a
// pipe, a device) is copied now to a temporary file, but no further than one byte past the limit,
// so that an endless source is refused with the limit and memory stays bounded whatever the
// source.
Outcome openFile(const std::string& path, std::optional<OpenedFile>& opened) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return cannotRead("open", path, errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return cannotRead("read", path, errno);
  if (S_ISDIR(status.st_mode)) return cannotRead("read", path, EISDIR);
  FileSource source(std::move(file), path);
  if (S_ISREG(status.st_mode)) {
    std::int64_t size = status.st_size;
    if (size > kMaxPlaintextSize) return Failure{.Kind = FailureKind::kFileTooLarge};
    opened.emplace(OpenedFile{std::move(source), size});
    return {};
  }
  return spool(source, path, opened);
}

// Prints to `stream` what -link and -qr ask for: the page's link as text and as a QR code, or the
// lines saying there is none when the daemon serves no page (`page_link` empty).
void printLinks(std::FILE* stream, const std::optional<std::string>& page_link, DropLink link,
                DropQrCode qr_code) {
  if (!page_link) {
    if (link == DropLink::kPrint) {
      print(stream, "\nNo browser link: this daemon does not serve the web page.\n");
    } else if (qr_code == DropQrCode::kDraw) {
      print(stream, "\nNo QR code: this daemon does not serve the web page.\n");
    }
    return;
  }
  if (link == DropLink::kPrint) print(stream, "\nOr open in a browser:\n" + *page_link + "\n");
  if (qr_code == DropQrCode::kOmit) return;
  Result<std::string> drawn = QrCodeText(
      *page_link, ::isatty(::fileno(stream)) == 1 ? QrColours::kForced : QrColours::kTerminal);
  if (!drawn.ok()) {
    print(stream, "\nNo QR code: " + drawn.error().Message + ".\n");
    return;
  }
  print(stream, "\nOr scan with a phone:\n" + drawn.value());
}

// The drop as -json reports it: one object on one line.
std::string dropJson(std::string_view id, const std::string& key_text,
                     const std::optional<std::string>& page_link,
                     std::optional<std::chrono::system_clock::time_point> expires,
                     std::int64_t sealed_size, bool passphrase) {
  boost::json::object drop;
  drop["id"] = id;
  drop["key"] = key_text;
  drop["command"] = "glimra get -id " + std::string(id) + " -key " + key_text;
  if (page_link) drop["link"] = *page_link;
  if (expires) drop["expires"] = FormatUtcTime(*expires);
  drop["sealed_size"] = sealed_size;
  if (passphrase) drop["passphrase"] = true;
  return boost::json::serialize(drop) + "\n";
}

// Opens standard input into `opened`: always copied to a temporary file, as a pipe is, so that it
// is measured against the limit however it was redirected and wherever its offset stands.
Outcome openStandardInput(std::optional<OpenedFile>& opened) {
  const std::string label = "standard input";
  UniqueFd input(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!input) return cannotRead("open", label, errno);
  FileSource source(std::move(input), label);
  return spool(source, label, opened);
}

// A failure of the key or the seal can only come from a broken random source or cipher; it
// follows "Encrypting... ".
Failure sealFailure(FailureKind kind, const Error& error) {
  return {.Kind = kind, .Cause = error.Message, .Before = Preceding::kProgress};
}

// The verifier the drop is uploaded with: SHA-256 of the take token of `key`, or for a passphrase
// drop the split verifier of `key` and `sealing_key`.
Result<std::string> verifierOf(std::string_view key, std::string_view sealing_key,
                               bool with_passphrase) {
  if (with_passphrase) return crypto::PassphraseVerifier(key, sealing_key);
  Result<std::string> token = crypto::DeriveTakeToken(key);
  if (!token.ok()) return token.error();
  return crypto::Sha256(token.value());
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

Outcome Send(const std::string& server_url, const std::string& path, const SendChoices& choices) {
  const bool json = choices.Report == SendReport::kJson;
  // Messages and progress stay off standard output when it carries the JSON object.
  std::FILE* messages = json ? stderr : stdout;
  const std::optional<std::string>& chosen_name = choices.ChosenName;
  if (chosen_name) {
    if (std::optional<std::string> problem = ChosenNameProblem(*chosen_name); problem) {
      return Failure{.Kind = FailureKind::kNameUnusable, .Cause = std::move(*problem)};
    }
  }
  const bool from_input = path == kStandardInputPath;
  if (!from_input) {
    Result<FileInfo> info = StatFile(path);
    if (!info.ok()) {
      return Failure{.Kind = FailureKind::kFileMissing, .Cause = info.error().Message};
    }
    if (info.value().Size > kMaxPlaintextSize) return Failure{.Kind = FailureKind::kFileTooLarge};
  }

  const std::string read_from = from_input ? "standard input" : lastPathElement(path);
  std::string name = chosen_name  ? *chosen_name
                     : from_input ? std::string(kStandardInputName)
                                  : read_from;
  // The daemon's default cap is worked out for names up to this length.
  if (static_cast<std::int64_t>(name.size()) > kMaxNameLength) {
    return Failure{.Kind = FailureKind::kNameTooLong, .Size = kMaxNameLength};
  }
  print(messages, "Reading " + read_from + "...\n");
  // A file-size limit then fails a write of the spool (EFBIG) instead of ending the process.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  std::optional<OpenedFile> file;
  if (Outcome opened = from_input ? openStandardInput(file) : openFile(path, file); opened) {
    return opened;
  }
  FileSource& data = file->Source;

  print(messages, "Encrypting... ");
  Result<std::string> key = crypto::GenerateKey();
  if (!key.ok()) return sealFailure(FailureKind::kKeyNotMade, key.error());
  const bool with_passphrase = !choices.Passphrase.empty();
  // A passphrase drop is sealed under the key derived from both, which the daemon never sees.
  Result<std::string> sealing_key =
      with_passphrase ? crypto::DerivePassphraseKey(key.value(), choices.Passphrase) : key;
  if (!sealing_key.ok()) return sealFailure(FailureKind::kVerifierNotMade, sealing_key.error());
  Result<std::string> verifier = verifierOf(key.value(), sealing_key.value(), with_passphrase);
  if (!verifier.ok()) return sealFailure(FailureKind::kVerifierNotMade, verifier.error());
  Result<EnvelopeSource> envelope = EnvelopeSource::Start(data, name, sealing_key.value());
  crypto::Wipe(sealing_key.value());
  if (!envelope.ok()) return sealFailure(FailureKind::kFileNotSealed, envelope.error());
  print(messages, "Done.\n");

  // The file is sealed as the upload pulls it; the text's length, known from the file's size and
  // name, is the bar's total and the declared length of the upload.
  std::int64_t sealed_size = EnvelopeSource::TextLength(name, file->Size);
  TrackedReader tracked(envelope.value(), sealed_size, messages);
  RequestOptions request;
  request.BodyLength = sealed_size;
  request.Headers.push_back(std::string(kVerifierHeader) + ": " +
                            crypto::EncodeBase64(verifier.value(), crypto::Base64Alphabet::kUrlSafe));
  if (!choices.ExpireAfter.empty()) {
    request.Headers.push_back(std::string(kExpireAfterHeader) + ": " +
                              std::string(choices.ExpireAfter));
  }
  print(messages, "Uploading to Dead Drop...\n");
  Result<HttpResponse> response =
      HttpPost(JoinUrl(server_url, "/upload"), "text/plain", tracked, request);
  // Everything from here on follows the upload's bar.
  if (const std::optional<Error>& failure = envelope.value().Failure(); failure) {
    return readFailure(data, *failure, Preceding::kProgress);
  }
  if (!response.ok()) {
    return Failure{.Kind = FailureKind::kNoReply,
                   .Cause = response.error().Message,
                   .Before = Preceding::kProgress};
  }
  if (response.value().StatusCode == 413) {
    // How large the sealed drop was and, when the daemon says, the most it takes.
    std::optional<std::string_view> cap = response.value().Header(kMaxSizeHeader);
    return Failure{.Kind = FailureKind::kRefusedAsTooLarge,
                   .Status = response.value().Status,
                   .Size = sealed_size,
                   .ServerLimit = cap ? std::optional<std::string>(*cap) : std::nullopt,
                   .Before = Preceding::kProgress};
  }
  if (response.value().StatusCode != 200) {
    return Failure{.Kind = FailureKind::kRefused,
                   .Status = response.value().Status,
                   .Before = Preceding::kProgress};
  }

  std::string_view id = response.value().Body;
  while (id.ends_with('\n') || id.ends_with('\r')) id.remove_suffix(1);
  if (response.value().BodyFailure || !IsItemId(id)) {
    return Failure{.Kind = FailureKind::kUnexpectedReply, .Before = Preceding::kProgress};
  }
  std::string key_text = with_passphrase ? crypto::EncodePassphraseKeyText(key.value())
                                         : crypto::EncodeKeyText(key.value());
  // A daemon that does not say when the drop dies (an older one) leaves the expiry out.
  std::optional<std::chrono::system_clock::time_point> expires;
  if (std::optional<std::string_view> header = response.value().Header(kExpiresHeader); header) {
    expires = ParseUtcTime(*header);
  }
  if (!json) {
    print(stdout, "\n[SECURE DROP CREATED]\n");
    print(stdout, "ID:  " + std::string(id) + "\n");
    print(stdout, "KEY: " + key_text + "\n");
    if (expires) print(stdout, ExpiryLine(*expires, std::chrono::system_clock::now()) + "\n");
    print(stdout, "\nTo retrieve:\n");
    print(stdout, "glimra get -id " + std::string(id) + " -key " + key_text + "\n");
  }
  if (json || choices.Link == DropLink::kPrint || choices.QrCode == DropQrCode::kDraw) {
    // The link leads to the daemon's web page, which a daemon serves only when told to. What is
    // printed so far is out before the daemon is asked.
    (void)std::fflush(stdout);
    std::optional<std::string> page_link;
    if (ServesPage(server_url)) page_link = DropLinkUrl(server_url, id, key_text);
    printLinks(messages, page_link, json ? DropLink::kOmit : choices.Link, choices.QrCode);
    if (json) {
      print(stdout, dropJson(id, key_text, page_link, expires, sealed_size, with_passphrase));
    }
  }
  (void)std::fflush(stdout);
  return {};
}

}  // namespace glimra::client
