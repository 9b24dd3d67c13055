// One shape for a failure on the C++ side: lib::Error (a text for the user or
// the log), lib::Result<T> (a value or an Error) and lib::Status (nothing or
// an Error), and the reply objects commands answer with.
#pragma once

#include "lib/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvelle::lib {

struct Error {
  std::string message;

  bool operator==(const Error&) const = default;
};

// A value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design
  static Result success(T value) { return Result(std::move(value)); }
  static Result failure(std::string message) { return Result(Error{std::move(message)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  // The failure text ("" when there is none).
  const std::string& error_text() const {
    static const std::string none;
    return ok() ? none : error().message;
  }

 private:
  std::variant<T, Error> v_;
};

// Nothing (success) or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  // The failure text when there is one (the older optional-text form).
  static Status from(std::optional<std::string> error) {
    return error ? Status(Error{std::move(*error)}) : Status();
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// {"success":true}
json::value ok_reply();
// {"success":false,"error":text}
json::value error_reply(std::string_view text);
inline json::value error_reply(const Error& error) { return error_reply(error.message); }
// ok_reply() or error_reply(error).
json::value status_reply(const Status& status);

}  // namespace quorvelle::lib
