#pragma once

// Included only by the translation units that run Asio event loops.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "store/store.hpp"

namespace glimra::server {

// Runs a store operation and waits for its completion, which may come before the operation
// returns (then nothing is suspended) or later from this event loop.
template <typename T, typename Operation>
boost::asio::awaitable<Result<T>> awaitStore(Operation operation) {
  namespace asio = boost::asio;
  struct State {
    std::optional<Result<T>> Outcome;
    std::function<void()> Resume;
  };
  auto state = std::make_shared<State>();
  operation(store::Completion<T>([state](Result<T> outcome) {
    state->Outcome.emplace(std::move(outcome));
    if (state->Resume) std::exchange(state->Resume, nullptr)();
  }));
  if (!state->Outcome) {
    // The initiation holds a plain pointer, which the frame's own `state` keeps valid: built by
    // g++ 12, an initiation holding a copy of the shared pointer here let the state be freed
    // while the coroutine still read it (AddressSanitizer: heap-use-after-free at the co_return).
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [waiting_state = state.get()](auto handler) {
          auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
          waiting_state->Resume = [waiting] { asio::post(std::move(*waiting)); };
        },
        asio::use_awaitable);
  }
  co_return std::move(*state->Outcome);
}

}  // namespace glimra::server
