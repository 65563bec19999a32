// Errors as values.
//
// An Error is a message with an optional cause. Commands return errors up to
// the entry point, which alone prints them. Wrapping keeps the cause attached
// so callers can still inspect it, while the message already holds the whole
// text ("registering with relay: relay returned HTTP 404: nope").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ostik {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose message already contains the cause's text in the place the
  // caller chose, e.g. "no Forgejo token: <cause> (set --forgejo-token ...)".
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // "context: <cause's message>", with the cause kept.
  static Error wrap(std::string_view context, Error cause) {
    std::string text(context);
    text += ": ";
    text += cause.message();
    return Error(std::move(text), std::move(cause));
  }

  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The innermost cause (this error when nothing is wrapped).
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Result<T> holds either a value or an Error. Result<void> holds success or
// an Error; a default-constructed Result<void> is success.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(data_); }
  Error&& error() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace ostik
