#pragma once

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace tolvaren::platform {

/// An error returned as a value: just its text, which is what callers log and
/// reply.
struct Error {
  std::string message;
};

/// A value or an error. Cheap to move; safe to use from one thread at a time.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// What a caught exception says, for a log line: its what(), or "unknown
/// exception" for one that is no std::exception.
inline std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tolvaren::platform
