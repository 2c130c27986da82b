// Errors as values.
//
// An Error holds a message and is empty on success. Errors made by Errorf are
// compared by message; the shared errors (ErrNotFound, ErrTemp,
// ErrNotSupported) are single instances that callers tell apart with Is(),
// which compares identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log/format.h"

namespace exchange {

class Error {
 public:
  Error() = default;

  // A new error with this message; each call makes a distinct identity.
  static Error New(std::string message) {
    Error e;
    e.message_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }

  explicit operator bool() const { return message_ != nullptr; }
  bool ok() const { return message_ == nullptr; }

  // The message, or "<nil>" for no error (as log lines print it).
  std::string Message() const {
    static const std::string kNil = "<nil>";
    return message_ ? *message_ : kNil;
  }

  // True when both are the same error instance (or both empty).
  bool Is(const Error& other) const { return message_ == other.message_; }

  friend bool operator==(const Error& a, const Error& b) {
    if (a.message_ == b.message_) return true;
    if (!a.message_ || !b.message_) return false;
    return *a.message_ == *b.message_;
  }

 private:
  std::shared_ptr<const std::string> message_;
};

// A new error whose message is the format text filled with the arguments.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error::New(logging::Sprintf(format, args...));
}

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  Result(T value, Error error) : value_(std::move(value)), error_(std::move(error)) {}

  bool ok() const { return error_.ok(); }
  const Error& err() const { return error_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error error_;
};

}  // namespace exchange
