// Result-or-error values used across tessik's own code instead of exceptions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tessik {

// An error message, optionally wrapping the error that caused it. The message
// already includes the cause's text ("context: cause").
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Builds "context: inner message", keeping inner as the cause.
  static Error wrap(std::string_view context, Error inner) {
    Error outer(std::string(context) + ": " + inner.message_);
    outer.cause_ = std::make_shared<Error>(std::move(inner));
    return outer;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<Error> cause_;
};

// Holds either a value of T or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The outcome of a fallible step with no value: ok, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  // Only for a status that is not ok.
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace tessik
