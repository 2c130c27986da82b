// Errors as values.
//
// An Error holds a message and is empty on success. Errors made by Errorf are
// compared by message; the shared errors (ErrNotFound, ErrTemp,
// ErrNotSupported) are single instances that callers tell apart with Is(),
// which compares identity. An error made from another one (Errorf with an
// Error argument) wraps it, so that a caller still recognises a shared error
// behind the context added on the way up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "log/format.h"

namespace exchange {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with this message; each call makes a distinct identity.
  static Error New(std::string message) { return Wrap(Error(), std::move(message)); }

  // A new error with this message that wraps `cause` (none when it is empty).
  static Error Wrap(Error cause, std::string message);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The message, or "<nil>" for no error (as log lines print it).
  std::string Message() const;

  // True when this error, or one it wraps, is the same instance as `other`
  // (or both are empty).
  bool Is(const Error& other) const;

  // Same message (wrapped errors are not compared).
  friend bool operator==(const Error& a, const Error& b);

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string message;
  Error cause;
};

inline Error Error::Wrap(Error cause, std::string message) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(cause)});
  return e;
}

inline std::string Error::Message() const {
  static const std::string kNil = "<nil>";
  return node_ ? node_->message : kNil;
}

inline bool Error::Is(const Error& other) const {
  if (!node_) return !other.node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == other.node_.get()) return true;
  }
  return false;
}

inline bool operator==(const Error& a, const Error& b) {
  if (a.node_ == b.node_) return true;
  if (!a.node_ || !b.node_) return false;
  return a.node_->message == b.node_->message;
}

namespace detail {

// The first Error among the arguments, or none.
template <class... Args>
Error FirstError(const Args&... args) {
  Error first;
  if constexpr (sizeof...(Args) > 0) {
    auto take = [&first](const auto& arg) {
      if constexpr (std::is_convertible_v<decltype(arg), const Error&>) {
        if (!first) first = arg;
      }
    };
    (take(args), ...);
  }
  return first;
}

}  // namespace detail

// A new error whose message is the format text filled with the arguments. It
// wraps the first Error argument, so Is() still finds that error through it.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error::Wrap(detail::FirstError(args...), logging::Sprintf(format, args...));
}

// A value or the error that prevented it.
template <class T>
class [[nodiscard]] Result {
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
