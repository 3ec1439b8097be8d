#include "client/get.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "client/console_text.hpp"
#include "client/drop_keys.hpp"
#include "client/drop_name.hpp"
#include "client/http_client.hpp"
#include "client/input_spool.hpp"
#include "client/payload_reader.hpp"
#include "client/saved_file.hpp"
#include "client/spooled_drop.hpp"
#include "common/drop_facts.hpp"
#include "common/file.hpp"
#include "crypto/base64.hpp"
#include "crypto/envelope.hpp"
#include "crypto/random.hpp"

namespace glimra::client {

namespace {

// The total the download bar measures against when the daemon declares no length.
constexpr std::int64_t kFallbackTotal = kMaxPlaintextSize;
// The working directory, where the spool and the received file go by default.
const std::string kHere = ".";

void print(std::FILE* messages, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), messages);
}

// Returns the name the received file is saved under: "downloaded_" and the part of the received
// name after its last "/", so that the file always lands in the working directory.
std::string outputName(std::string_view filename) {
  std::size_t slash = filename.rfind('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::string name(kSavedNamePrefix);
  name.append(filename);
  return name;
}

// Once the drop has arrived, whatever follows it (the bar, "Decrypting... ", a legacy text) is
// still on the last line. The cause may name the received file.
Failure notSaved(const Error& cause) {
  return {.Kind = FailureKind::kNotSaved, .Cause = cause.Message, .Before = Preceding::kProgress};
}

// An output path taken apart: the directory the file is made in, its name there, and what the
// path shows before the name ("" for a bare name), so that a saved name is shown as the path was
// written.
struct OutputPath {
  std::string Directory;
  std::string Name;
  std::string Shown;
};

OutputPath splitOutputPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {kHere, std::string(path), ""};
  std::string directory(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
  return {std::move(directory), std::string(path.substr(slash + 1)),
          std::string(path.substr(0, slash + 1))};
}

Failure outputUnusable(std::string_view output, std::string_view reason) {
  std::string cause(output);
  cause.append(": ").append(reason);
  return {.Kind = FailureKind::kOutputUnusable, .Cause = std::move(cause)};
}

// Writes the data of the payload record to the private file.
class FileDataSink final : public PayloadDataSink {
 public:
  explicit FileDataSink(PrivateFile& file) : file_(file) {}
  Result<void> Restart() override {
    size_ = 0;
    return file_.Truncate();
  }
  Result<void> Write(std::string_view bytes) override {
    size_ += bytes.size();
    return file_.Write(bytes);
  }
  // The bytes written since the last start.
  std::uint64_t Size() const { return size_; }

 private:
  PrivateFile& file_;
  std::uint64_t size_ = 0;
};

// Drops the data of a payload record, counting how often it started again: the record's data is
// what follows the last start.
class DataStartCounter final : public PayloadDataSink {
 public:
  Result<void> Restart() override {
    ++starts_;
    return {};
  }
  Result<void> Write(std::string_view) override { return {}; }
  int Starts() const { return starts_; }

 private:
  int starts_ = 0;
};

// Writes `bytes` to standard output, whole.
Result<void> writeOut(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return Error::Io(SystemErrorText("write", "standard output", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

// Writes the data of a payload record to standard output: only what follows its last start,
// counted beforehand by a DataStartCounter, so that nothing written has to be taken back.
class StandardOutputData final : public PayloadDataSink {
 public:
  explicit StandardOutputData(int last_start) : last_start_(last_start) {}
  Result<void> Restart() override {
    ++starts_;
    return {};
  }
  Result<void> Write(std::string_view bytes) override {
    return starts_ == last_start_ ? writeOut(bytes) : Result<void>();
  }

 private:
  int last_start_;
  int starts_ = 0;
};

// Shows a plaintext that is no payload record on `console`, with its control characters escaped;
// adds its bytes to `size`.
Result<void> showLegacyText(PrivateFile& spool, std::string_view key, std::FILE* console,
                            std::uint64_t& size) {
  print(console, "\nWarning: Legacy text format detected.\n");
  ControlEscaper escaper(LineBreaks::kKeep);
  std::string shown;
  Result<void> replayed =
      ReplayPlaintext(spool, key, [&](std::string_view plaintext) -> Result<void> {
        size += plaintext.size();
        escaper.Append(plaintext, shown);
        print(console, shown);
        shown.clear();
        return {};
      });
  escaper.Finish(shown);
  print(console, shown);
  (void)std::fflush(console);
  return replayed;
}

// What get -json prints: where the file went, the name it carried and its size, on one line.
std::string savedJson(const std::optional<std::string>& saved,
                      const std::optional<std::string>& name, std::uint64_t size) {
  boost::json::object report;
  report["saved"] = saved ? boost::json::value(*saved) : boost::json::value(nullptr);
  report["name"] = name ? boost::json::value(*name) : boost::json::value(nullptr);
  report["size"] = size;
  return boost::json::serialize(report) + "\n";
}

// Writes the authentic drop in the spool to standard output: the data of a payload record, or
// the bytes of a legacy text as they are. The plaintext is read once to learn what it is before
// any of it is written, so that nothing is written that turns out not to belong.
Outcome writeToStandardOutput(PrivateFile& spool, std::string_view key) {
  // A reader that has gone away is a failed write, not the end of the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  DataStartCounter counter;
  Result<std::optional<std::string>> record = OpenRecord(spool, key, counter);
  if (!record.ok()) return notSaved(record.error());
  if (record.value()) {
    StandardOutputData data(counter.Starts());
    Result<std::optional<std::string>> written = OpenRecord(spool, key, data);
    if (!written.ok()) return notSaved(written.error());
    print(stderr, "Done.\n");
  } else {
    print(stderr, "\nWarning: Legacy text format detected.\n");
    Result<void> written = ReplayPlaintext(spool, key, writeOut);
    if (!written.ok()) return notSaved(written.error());
  }
  print(stderr, "\n[SUCCESS] Written to standard output\n");
  return {};
}

// Saves the authentic drop in the spool through `output`: under "downloaded_" + its name in the
// working directory, or under the name of an output path. A legacy text is shown on the console
// by default and saved as it is at an output path. Reports as `report` says.
Outcome saveFile(PrivateFile& spool, std::string_view key, PrivateFile& output,
                 const Destination& destination, GetReport report) {
  const bool json = report == GetReport::kJson;
  std::FILE* console = json ? stderr : stdout;
  FileDataSink data(output);
  Result<std::optional<std::string>> filename = OpenRecord(spool, key, data);
  if (!filename.ok()) return notSaved(filename.error());
  const bool at_path = destination.Kind == OutputKind::kPath;
  std::uint64_t size = data.Size();
  if (!filename.value()) {
    size = 0;
    if (!at_path) {
      Result<void> shown = showLegacyText(spool, key, console, size);
      if (!shown.ok()) return notSaved(shown.error());
      if (json) print(stdout, savedJson(std::nullopt, std::nullopt, size));
      return {};
    }
    print(console, "\nWarning: Legacy text format detected.\n");
    Result<void> copied = output.Truncate();
    if (copied.ok()) {
      copied = ReplayPlaintext(spool, key, [&](std::string_view bytes) {
        size += bytes.size();
        return output.Write(bytes);
      });
    }
    if (!copied.ok()) return notSaved(copied.error());
  } else {
    print(console, "Done.\n");
  }

  OutputPath path = splitOutputPath(destination.Path);
  Result<SavedAs> saved = output.Keep(at_path ? path.Name : outputName(*filename.value()));
  if (!saved.ok()) return notSaved(saved.error());
  const std::string saved_path = (at_path ? path.Shown : "") + saved.value().Name;
  // The name is shown with its format characters escaped too; the file keeps it as received.
  std::string line = "\n[SUCCESS] Saved as: " + EscapeName(saved_path);
  if (saved.value().Refused) line += " (" + EscapeName(*saved.value().Refused) + ")";
  print(console, line + "\n");
  if (json) print(stdout, savedJson(saved_path, filename.value(), size));
  (void)std::fflush(stdout);
  return {};
}

// Where the spool goes, and whether the destination can take the file, checked before the drop is
// taken: the spool and a file output are made now, in the directory they are kept in, so that a
// directory that takes no file costs nothing.
struct Prepared {
  std::optional<PrivateFile> Spool;
  std::optional<PrivateFile> Output;
};

Outcome prepare(const Destination& destination, Prepared& prepared) {
  if (destination.Kind == OutputKind::kStandardOutput) {
    const std::string directory = TemporaryDirectory();
    Result<PrivateFile> spool = PrivateFile::Create(directory, ".glimra-spool-");
    if (!spool.ok()) {
      return outputUnusable("standard output",
                            "no spool in " + directory + ": " + spool.error().Message);
    }
    prepared.Spool.emplace(std::move(spool).value());
    prepared.Spool->Unlink();
    return {};
  }

  std::string directory = kHere;
  if (destination.Kind == OutputKind::kPath) {
    OutputPath path = splitOutputPath(destination.Path);
    struct stat status {};
    if (path.Name.empty() ||
        (::lstat(destination.Path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
      return outputUnusable(destination.Path, "it is a directory");
    }
    directory = path.Directory;
  }
  Result<PrivateFile> spool = PrivateFile::Create(directory, ".glimra-spool-");
  Result<PrivateFile> output =
      spool.ok() ? PrivateFile::Create(directory, ".glimra-download-") : spool.error();
  if (!output.ok()) {
    if (destination.Kind == OutputKind::kPath) {
      return outputUnusable(destination.Path, output.error().Message);
    }
    return Failure{.Kind = FailureKind::kNoWorkingDirectory, .Cause = output.error().Message};
  }
  prepared.Spool.emplace(std::move(spool).value());
  prepared.Spool->Unlink();
  prepared.Output.emplace(std::move(output).value());
  return {};
}

}  // namespace

Destination DestinationOf(std::string_view output_path) {
  if (output_path == kStandardOutputPath) return {OutputKind::kStandardOutput};
  if (output_path.empty()) return {};
  return {OutputKind::kPath, std::string(output_path)};
}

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

Outcome Get(const std::string& server_url, const std::string& id, const std::string& key_text,
            const Destination& destination, GetReport report, std::string_view passphrase) {
  // A mistyped key, or a passphrase drop's key without its passphrase, is refused before the
  // daemon hands the drop out (and deletes it).
  DropKeys keys;
  if (Outcome unlocked = DropKeys::Unlock(key_text, passphrase, keys); unlocked) return unlocked;
  // A file-size limit then fails a write (EFBIG) instead of ending the process halfway.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  // With the file or a JSON report on standard output, standard error carries every message.
  std::FILE* messages =
      destination.Kind == OutputKind::kStandardOutput || report == GetReport::kJson ? stderr
                                                                                    : stdout;

  Prepared files;
  if (Outcome prepared = prepare(destination, files); prepared) return prepared;

  // The take token proves that this request comes from the key's holder: a daemon that keeps the
  // drop's verifier hands it out to nobody else, and keeps it when the token does not match.
  Result<std::vector<std::string>> proof = keys.ProofHeaders();
  if (!proof.ok()) {
    return Failure{.Kind = FailureKind::kTokenNotDerived, .Cause = proof.error().Message};
  }
  RequestOptions request;
  request.Headers = std::move(proof).value();

  print(messages, "Connecting to Dead Drop...\n");
  const std::string url = JoinUrl(server_url, "/download/" + id);
  SpoolingSink sink(*files.Spool, keys.SealingKey());
  Result<HttpResponse> response =
      HttpGet(url, DownloadMeter{messages, kFallbackTotal, &sink, kMaxSealedSize}, request);
  if (!response.ok()) {
    return Failure{.Kind = FailureKind::kNoReply, .Cause = response.error().Message};
  }
  long status = response.value().StatusCode;
  if (status == 403) {
    return Failure{.Kind = keys.NeedsPassphrase() ? FailureKind::kPassphraseOrKeyMismatch
                                                  : FailureKind::kKeyMismatch};
  }
  if (status == 429) return TooManyGuesses(response.value().Header("Retry-After"));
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

  print(messages, "Decrypting... ");
  if (!sink.Authentic()) {
    return Failure{.Kind = FailureKind::kDecryptionFailed, .Before = Preceding::kProgress};
  }
  // The text is authentic: it is opened again from the spool, this time for its contents.
  if (destination.Kind == OutputKind::kStandardOutput) {
    return writeToStandardOutput(*files.Spool, keys.SealingKey());
  }
  return saveFile(*files.Spool, keys.SealingKey(), *files.Output, destination, report);
}

}  // namespace glimra::client
