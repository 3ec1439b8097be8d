#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/store.hpp"

namespace glimra {

// Runs a store operation that completes before it returns and gives its outcome; an operation
// that did not complete is a failure of kind kInternal.
template <typename T, typename Operation>
Result<T> CompletedNow(Operation operation) {
  std::optional<Result<T>> outcome;
  operation([&outcome](Result<T> result) { outcome.emplace(std::move(result)); });
  if (!outcome) return Error::Internal("the operation did not complete at once");
  return std::move(*outcome);
}

// Starts a store operation whose completion comes from the event loop `loop` (an Asio
// io_context) and runs the loop until it completes, for at most 10 seconds; an operation that did
// not complete by then is a failure of kind kInternal.
template <typename T, typename Loop, typename Operation>
Result<T> CompletedOnLoop(Loop& loop, Operation operation) {
  std::optional<Result<T>> outcome;
  operation([&outcome](Result<T> result) { outcome.emplace(std::move(result)); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One handler at a time, so that the wait ends as soon as the operation completes.
  while (!outcome && std::chrono::steady_clock::now() < deadline) {
    loop.restart();
    loop.run_one_for(std::chrono::milliseconds(10));
  }
  if (!outcome) return Error::Internal("the operation did not complete");
  return std::move(*outcome);
}

// Stores `body` as a new item with `terms` through a whole upload (begin, one append, commit) and
// gives its id.
inline Result<std::string> StoreBody(store::Store& store, std::string_view body,
                                     const store::ItemTerms& terms = {}) {
  auto upload = CompletedNow<std::unique_ptr<store::Upload>>(
      [&](auto done) { store.BeginUpload(std::move(done)); });
  if (!upload.ok()) return upload.error();
  if (!body.empty()) {
    auto appended = CompletedNow<void>([&](auto done) {
      upload.value()->Append({body.data(), body.size()}, std::move(done));
    });
    if (!appended.ok()) return appended.error();
  }
  return CompletedNow<std::string>(
      [&](auto done) { upload.value()->Commit(terms, std::move(done)); });
}

// Takes item `id`, presenting `proof` (empty: no token), and reads all of it through Read.
inline Result<std::string> TakeBody(store::Store& store, std::string_view id,
                                    std::string_view proof = {}) {
  auto taken = CompletedNow<std::unique_ptr<store::TakenItem>>(
      [&](auto done) { store.Take(id, proof, std::move(done)); });
  if (!taken.ok()) return taken.error();
  std::string contents;
  char piece[4096];
  while (true) {
    auto count = CompletedNow<std::size_t>([&](auto done) {
      taken.value()->Read({piece, sizeof piece}, std::move(done));
    });
    if (!count.ok()) return count.error();
    if (count.value() == 0) break;
    contents.append(piece, count.value());
  }
  if (static_cast<std::int64_t>(contents.size()) != taken.value()->Size()) {
    return Error::Io("the item's size and its bytes differ");
  }
  return contents;
}

}  // namespace glimra
