#include "client/get.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "client/console_text.hpp"
#include "client/http_client.hpp"
#include "client/payload_reader.hpp"
#include "client/saved_file.hpp"
#include "client/token_header.hpp"
#include "common/drop_facts.hpp"
#include "crypto/base64.hpp"
#include "crypto/envelope.hpp"
#include "crypto/random.hpp"

namespace glimra::client {

namespace {

// The total the download bar measures against when the daemon declares no length.
constexpr std::int64_t kFallbackTotal = kMaxPlaintextSize;
// The working directory, where the spool and the received file go.
const std::string kHere = ".";
// Pieces read back from the spool.
constexpr std::size_t kSpoolPiece = 65536;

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

// Once the drop has arrived, whatever follows it (the bar, "Decrypting... ", a legacy text) is
// still on the last line. The cause may name the received file.
Failure notSaved(const Error& cause) {
  return {.Kind = FailureKind::kNotSaved, .Cause = cause.Message, .Before = Preceding::kProgress};
}

// Takes the download body: writes the envelope text to the spool and checks its seal on the way,
// dropping the plaintext, so that nothing is opened for real before the whole text is known good.
class SpoolingSink final : public ByteSink {
 public:
  SpoolingSink(PrivateFile& spool, std::string_view key) : spool_(spool), opener_(key) {}

  Result<void> Write(std::string_view bytes) override {
    if (Result<void> written = spool_.Write(bytes); !written.ok()) return written;
    if (!failed_) {
      failed_ = !opener_.Update(bytes, scratch_).ok();
      crypto::Wipe(scratch_);
      scratch_.clear();
    }
    return {};
  }

  // Whether the whole text was padded base64url and its tag checks out under the key.
  bool Authentic() {
    if (failed_) return false;
    bool authentic = opener_.Finish(scratch_).ok();
    crypto::Wipe(scratch_);
    return authentic;
  }

 private:
  PrivateFile& spool_;
  crypto::EnvelopeOpener opener_;
  std::string scratch_;
  bool failed_ = false;
};

// Opens the spooled envelope text again and hands the plaintext, piece by piece, to `take`.
template <typename Take>
Result<void> replaySpool(PrivateFile& spool, std::string_view key, Take&& take) {
  if (Result<void> rewound = spool.Rewind(); !rewound.ok()) return rewound;
  crypto::EnvelopeOpener opener(key);
  std::string text(kSpoolPiece, '\0');
  std::string plaintext;
  while (true) {
    Result<std::size_t> read = spool.Read(text);
    if (!read.ok()) return read.error();
    if (read.value() == 0) break;
    if (Result<void> opened = opener.Update(std::string_view(text.data(), read.value()), plaintext);
        !opened.ok()) {
      return opened;
    }
    if (Result<void> taken = take(std::string_view(plaintext)); !taken.ok()) return taken;
    crypto::Wipe(plaintext);
    plaintext.clear();
  }
  if (Result<void> opened = opener.Finish(plaintext); !opened.ok()) return opened;
  return take(std::string_view(plaintext));
}

// Writes the data of the payload record to the private file.
class FileDataSink final : public PayloadDataSink {
 public:
  explicit FileDataSink(PrivateFile& file) : file_(file) {}
  Result<void> Restart() override { return file_.Truncate(); }
  Result<void> Write(std::string_view bytes) override { return file_.Write(bytes); }

 private:
  PrivateFile& file_;
};

// Opens the authentic text in the spool as a payload record, writing its data to `output`, and
// returns the received name; nothing when the plaintext is no payload record. Fails when the
// spool cannot be read or `output` cannot be written.
Result<std::optional<std::string>> openRecord(PrivateFile& spool, std::string_view key,
                                              PrivateFile& output) {
  FileDataSink data(output);
  PayloadReader reader(data);
  bool record = true;
  Result<void> replayed = replaySpool(spool, key, [&](std::string_view plaintext) -> Result<void> {
    if (!record) return {};
    Result<void> fed = reader.Feed(plaintext);
    if (!fed.ok() && fed.error().Kind == ErrorKind::kInvalidInput) {
      record = false;  // The rest need not be read as JSON.
      return {};
    }
    return fed;
  });
  if (!replayed.ok()) return replayed.error();
  if (!record) return std::optional<std::string>();
  Result<std::string> filename = reader.Finish();
  if (!filename.ok()) {
    if (filename.error().Kind == ErrorKind::kInvalidInput) return std::optional<std::string>();
    return filename.error();
  }
  return std::optional<std::string>(std::move(filename).value());
}

// Shows a plaintext that is no payload record, with its control characters escaped.
Result<void> showLegacyText(PrivateFile& spool, std::string_view key) {
  print("\nWarning: Legacy text format detected.\n");
  ControlEscaper escaper(LineBreaks::kKeep);
  std::string shown;
  Result<void> replayed = replaySpool(spool, key, [&](std::string_view plaintext) -> Result<void> {
    escaper.Append(plaintext, shown);
    print(shown);
    shown.clear();
    return {};
  });
  escaper.Finish(shown);
  print(shown);
  (void)std::fflush(stdout);
  return replayed;
}

}  // namespace

Result<std::string> ReadKeyLine(std::FILE* input) {
  // Far longer than the 44 characters of a drop's key text, and still bounded.
  constexpr std::size_t kMaxLine = 4096;
  std::string line;
  int character = 0;
  while ((character = std::fgetc(input)) != EOF && character != '\n') {
    if (line.size() == kMaxLine) return Error::InvalidInput("the key line is too long");
    line.push_back(static_cast<char>(character));
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

Outcome Get(const std::string& server_url, const std::string& id, const std::string& key_text) {
  // A mistyped key is refused before the daemon hands the drop out (and deletes it).
  Result<std::string> key = crypto::DecodeUsableKeyText(key_text);
  if (!key.ok()) return Failure{.Kind = FailureKind::kKeyInvalid};
  // A file-size limit then fails a write (EFBIG) instead of ending the process halfway.
  (void)std::signal(SIGXFSZ, SIG_IGN);

  // Both files are made before the drop is taken, so that a directory that takes no file costs
  // nothing.
  Result<PrivateFile> spool = PrivateFile::Create(kHere, ".glimra-spool-");
  Result<PrivateFile> output =
      spool.ok() ? PrivateFile::Create(kHere, ".glimra-download-") : spool.error();
  if (!output.ok()) {
    return Failure{.Kind = FailureKind::kNoWorkingDirectory, .Cause = output.error().Message};
  }
  spool.value().Unlink();

  // The take token proves that this request comes from the key's holder: a daemon that keeps the
  // drop's verifier hands it out to nobody else, and keeps it when the token does not match.
  Result<std::string> token = TakeTokenHeader(key.value());
  if (!token.ok()) {
    return Failure{.Kind = FailureKind::kTokenNotDerived, .Cause = token.error().Message};
  }
  RequestOptions request;
  request.Headers.push_back(std::move(token).value());

  print("Connecting to Dead Drop...\n");
  const std::string url = JoinUrl(server_url, "/download/" + id);
  SpoolingSink sink(spool.value(), key.value());
  Result<HttpResponse> response =
      HttpGet(url, DownloadMeter{stdout, kFallbackTotal, &sink, kMaxSealedSize}, request);
  if (!response.ok()) {
    return Failure{.Kind = FailureKind::kNoReply, .Cause = response.error().Message};
  }
  long status = response.value().StatusCode;
  if (status == 403) return Failure{.Kind = FailureKind::kKeyMismatch};
  if (status >= 500 && status <= 599) {
    // The daemon broke down before it handed the drop out, so the drop is most likely still there.
    return Failure{.Kind = FailureKind::kServerFailed, .Status = response.value().Status};
  }
  if (status != 200) return Failure{.Kind = FailureKind::kNotFound};
  if (response.value().SinkError) return notSaved(*response.value().SinkError);
  if (response.value().BodyFailure) {
    return Failure{.Kind = FailureKind::kReplyCut,
                   .Cause = *response.value().BodyFailure,
                   .Url = url,
                   .Before = Preceding::kProgress};
  }

  print("Decrypting... ");
  if (!sink.Authentic()) {
    return Failure{.Kind = FailureKind::kDecryptionFailed, .Before = Preceding::kProgress};
  }

  // The text is authentic: it is opened again from the spool, this time for its contents.
  Result<std::optional<std::string>> filename =
      openRecord(spool.value(), key.value(), output.value());
  if (!filename.ok()) return notSaved(filename.error());
  if (!filename.value()) {
    Result<void> shown = showLegacyText(spool.value(), key.value());
    if (!shown.ok()) return notSaved(shown.error());
    return {};
  }
  print("Done.\n");

  Result<SavedAs> saved = output.value().Keep(outputName(*filename.value()));
  if (!saved.ok()) return notSaved(saved.error());
  // The name is shown with its format characters escaped too; the file keeps it as received.
  std::string line = "\n[SUCCESS] Saved as: " + EscapeName(saved.value().Name);
  if (saved.value().Refused) line += " (" + EscapeName(*saved.value().Refused) + ")";
  print(line + "\n");
  (void)std::fflush(stdout);
  return {};
}

}  // namespace glimra::client
