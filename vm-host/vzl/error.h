// The error value of the vzl layer: a description and nothing else, as the
// framework it stands in for shows its errors. Backends build it from their
// own failures; an operating-system failure reads "<strerror> (os error N)".
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace verdanook::vzl {

class Error {
 public:
  explicit Error(std::string description) : description_(std::move(description)) {}
  // The error of the system call that failed with `code`.
  static Error fromErrno(int code);

  const std::string& description() const { return description_; }
  const std::string& message() const { return description_; }

 private:
  std::string description_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace verdanook::vzl
