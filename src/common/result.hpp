#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace glimra {

// What went wrong, in the terms a caller branches on. The user-facing text travels beside it.
enum class ErrorKind {
  kNotFound,      // The thing asked for does not exist.
  kInvalidInput,  // Input that cannot be parsed or decoded.
  kTooLarge,      // Input over a size limit.
  kIo,            // The file system or the network failed.
  kCrypto,        // A seal did not open, or a cipher could not be set up.
  kInternal,      // Something that only a broken platform can cause (e.g. the random source).
  kUnavailable,   // No room for the work now; the same request may succeed later.
  kForbidden,     // The caller lacks the right to it, e.g. a token that does not match.
  // As kForbidden, but the first half of what the caller proved matched and only the second half
  // did not: it holds one of two secrets asked for (a store's take or delete).
  kForbiddenHalfMatch,
};

// An error value: its kind and the message text that a user may be shown.
struct Error {
  ErrorKind Kind;
  std::string Message;

  static Error NotFound(std::string message) { return {ErrorKind::kNotFound, std::move(message)}; }
  static Error InvalidInput(std::string message) {
    return {ErrorKind::kInvalidInput, std::move(message)};
  }
  static Error TooLarge(std::string message) { return {ErrorKind::kTooLarge, std::move(message)}; }
  static Error Io(std::string message) { return {ErrorKind::kIo, std::move(message)}; }
  static Error Crypto(std::string message) { return {ErrorKind::kCrypto, std::move(message)}; }
  static Error Internal(std::string message) { return {ErrorKind::kInternal, std::move(message)}; }
  static Error Unavailable(std::string message) {
    return {ErrorKind::kUnavailable, std::move(message)};
  }
  static Error Forbidden(std::string message) {
    return {ErrorKind::kForbidden, std::move(message)};
  }
  static Error ForbiddenHalfMatch(std::string message) {
    return {ErrorKind::kForbiddenHalfMatch, std::move(message)};
  }
};

// The outcome of an operation that can fail: either a T or an Error. Check `ok()` before taking
// `value()`; taking the value of a failed result is a programming error. Its accessors are named
// as those of std::optional, which it reads like.
// NOLINTBEGIN(readability-identifier-naming)
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value)
      : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The outcome of an operation that gives nothing back but can fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace glimra
