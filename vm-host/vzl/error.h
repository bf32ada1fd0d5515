// The error value of the vzl layer: one text and nothing else, as the
// framework it stands in for shows its errors. Backends build it from their
// own failures; an operating-system failure reads "<strerror> (os error N)".
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace verdanook::vzl {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The error of the system call that failed with `code`.
  static Error fromErrno(int code);

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace verdanook::vzl
