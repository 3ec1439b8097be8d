// A whole connection fed raw bytes, cut into pieces, through the daemon's session code: whatever
// comes, the session ends, and what it sends is HTTP replies.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "server/config.hpp"
#include "server/http_server.hpp"
#include "store/store.hpp"
#include "test_support/memory_stream.hpp"

namespace {

using glimra::Result;
namespace store = glimra::store;

// Items in memory under ids handed out in order, so that an input can take what it uploaded:
// the first upload is 00000000-0000-4000-8000-000000000000, the next ...001, and so on.
class MemoryStore final : public store::Store {
 public:
  void BeginUpload(store::Completion<std::unique_ptr<store::Upload>> done) override {
    done(std::unique_ptr<store::Upload>(std::make_unique<Upload>(*this)));
  }

  void Take(std::string_view id, std::string_view proof,
            store::Completion<std::unique_ptr<store::TakenItem>> done) override {
    auto item = items_.find(std::string(id));
    if (item == items_.end()) return done(glimra::Error::NotFound("no such item"));
    if (!item->second.Verifier.empty() && item->second.Verifier != proof) {
      return done(glimra::Error::Forbidden("the token does not match"));
    }
    auto taken = std::make_unique<Item>(std::move(item->second.Bytes));
    items_.erase(item);
    done(std::unique_ptr<store::TakenItem>(std::move(taken)));
  }

  void Delete(std::string_view id, std::string_view proof, store::Completion<void> done) override {
    auto item = items_.find(std::string(id));
    if (item == items_.end()) return done(glimra::Error::NotFound("no such item"));
    if (item->second.Verifier.empty() || item->second.Verifier != proof) {
      return done(glimra::Error::Forbidden("the token does not match"));
    }
    items_.erase(item);
    done(Result<void>());
  }

  void Check(store::Completion<void> done) override { done(Result<void>()); }

 private:
  class Upload final : public store::Upload {
   public:
    explicit Upload(MemoryStore& store) : store_(store) {}
    void Append(std::span<const char> piece, store::Completion<void> done) override {
      bytes_.append(piece.data(), piece.size());
      done(Result<void>());
    }
    void Commit(const store::ItemTerms& terms, store::Completion<std::string> done) override {
      std::string id = std::to_string(store_.next_id_++);
      id = "00000000-0000-4000-8000-" + std::string(12 - id.size(), '0') + id;
      store_.items_[id] = {std::move(bytes_), terms.Verifier};
      done(std::move(id));
    }
    void Abandon() override { bytes_.clear(); }

   private:
    MemoryStore& store_;
    std::string bytes_;
  };

  class Item final : public store::TakenItem {
   public:
    explicit Item(std::string bytes) : bytes_(std::move(bytes)) {}
    std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    int Descriptor() const override { return -1; }
    void Read(std::span<char> buffer, store::Completion<std::size_t> done) override {
      std::size_t count = bytes_.copy(buffer.data(), buffer.size(), offset_);
      offset_ += count;
      done(count);
    }

   private:
    std::string bytes_;
    std::size_t offset_ = 0;
  };

  struct Stored {
    std::string Bytes;
    std::string Verifier;
  };
  std::map<std::string, Stored> items_;
  int next_id_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte cuts the rest into pieces of that size (0: as much as is asked for).
  std::vector<std::size_t> pieces(data[0] == 0 ? 0 : size, data[0]);
  glimra::MemoryStream stream(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                              std::move(pieces));
  static const glimra::server::Config config = [] {
    glimra::server::Config settings;
    settings.MaxFileSize = 1 << 16;
    settings.Web = true;
    return settings;
  }();
  MemoryStore items;
  glimra::server::ServeStream(stream, config, items);
  const std::string& output = stream.Output();
  FUZZ_CHECK(output.empty() || output.compare(0, 7, "HTTP/1.") == 0);
  return 0;
}
