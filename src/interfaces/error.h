// Errors as values, and Result<T> for a value or an error.
//
// An Error is cheap to copy (one shared pointer) and immutable. The default
// Error is "no error". Errors made with New have an identity: Is() compares
// identities along the chain of wrapped causes, never texts, so callers branch
// on the shared errors below and never on message text.
//
// Thread-safety: Error and Result are values; distinct objects may be used
// from distinct threads freely.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hovar {

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);

  // Puts context in front of the inner error's text: "context: inner". The
  // result Is() the inner error (and everything the inner error Is()).
  static Error Wrap(std::string_view context, const Error& inner);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text; "" for no error.
  const std::string& Text() const;

  // The wrapped cause, or no error.
  Error Unwrap() const;

  // True when this error or any cause in its chain is target itself.
  bool Is(const Error& target) const;

  // Identity comparison (same error object), not text comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Shared error values. Defined once; compare with Is(), never with text.
extern const Error ErrNotSupport;         // "not support"
extern const Error ErrNotAllArguments;    // "not all arguments"
extern const Error ErrIncorrectDataType;  // "incorrect data type"
extern const Error ErrNotFound;           // "not found"
extern const Error ErrDataExist;          // "data exist"
extern const Error ErrSdkCall;            // "media SDK call failed"
// A device or sysfs file refused the value written (EINVAL); its text is the C library's.
extern const Error ErrInvalidArgument;  // "Invalid argument"

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

  // The value, or fallback when this holds an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace hovar
