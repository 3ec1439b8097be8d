// Payload JSON: the reader that takes the document in pieces agrees with the one that takes it
// whole, on every document and however it is cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/payload_reader.hpp"
#include "client/payload_writer.hpp"
#include "fuzz_check.hpp"

namespace {

class CollectedData final : public glimra::client::PayloadDataSink {
 public:
  glimra::Result<void> Restart() override {
    bytes.clear();
    return {};
  }
  glimra::Result<void> Write(std::string_view piece) override {
    bytes.append(piece);
    return {};
  }
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = data[0] % 64 + 1;
  std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = glimra::client::ReadPayloadJson(json);

  CollectedData sink;
  glimra::client::PayloadReader reader(sink);
  glimra::Result<void> fed;
  for (std::size_t at = 0; at < json.size() && fed.ok(); at += piece_size) {
    fed = reader.Feed(json.substr(at, piece_size));
  }
  if (!fed.ok()) {
    FUZZ_CHECK(!whole.ok());
    return 0;
  }
  auto name = reader.Finish();
  FUZZ_CHECK(name.ok() == whole.ok());
  if (whole.ok()) {
    FUZZ_CHECK(name.value() == whole.value().Filename);
    FUZZ_CHECK(sink.bytes == whole.value().Data);
    // What is read back is what was written.
    auto again = glimra::client::ReadPayloadJson(glimra::client::WritePayloadJson(whole.value()));
    FUZZ_CHECK(again.ok() && again.value().Data == whole.value().Data);
  }
  return 0;
}
