#pragma once
// Error values: cheap shared handles with a text, an optional cause and an
// identity. A default-constructed Error means "no error".
//
// Fixed failures are single shared values compared by identity, also through
// wrapping: Is(err, page::ErrNotFound). Typed records derive from ErrorValue
// and are found with As<T>(err), which walks the chain of causes.
//
// Error (and Result, which carries one) is [[nodiscard]]: a call whose error
// is dropped does not compile. Where dropping it is right, the call is cast
// to void with the reason beside it.
//
// Thread-safety: Error values are immutable once made; copies may be used from
// any thread.

#include <memory>
#include <string>
#include <string_view>

namespace site::base {

class Error;

// The polymorphic body of an error. Derive from it for typed records.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's text, as written to logs.
  virtual std::string Text() const = 0;
  // The wrapped cause, or no error.
  virtual Error Unwrap() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value)
      : value_(std::move(value)) {}

  // True when this holds an error.
  explicit operator bool() const { return value_ != nullptr; }
  // The text of the error; empty for no error.
  std::string Text() const { return value_ ? value_->Text() : std::string(); }
  // The wrapped cause, or no error.
  Error Unwrap() const;
  const ErrorValue* get() const { return value_.get(); }

  // Identity comparison: two handles are equal when they share one body.
  friend bool operator==(const Error& a, const Error& b) {
    return a.value_ == b.value_;
  }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A new error with a fixed text and a fresh identity.
Error New(std::string text);

// A new error whose text is `format` with every "%w" replaced by the cause's
// text; the cause stays reachable through Unwrap.
Error Wrap(std::string_view format, Error cause);

// True when `err` or any error in its chain of causes is `target`.
bool Is(const Error& err, const Error& target);

// The first error in the chain of `err` whose body is a T, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.get())) return t;
  }
  return nullptr;
}

// Makes an Error from a typed record.
template <class T, class... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace site::base
