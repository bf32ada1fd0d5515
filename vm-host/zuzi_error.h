// The VM host's errors.
//
// ZuziError is the VM host's own: one case, invalid_configuration, with a
// fixed English message that is its whole description. Everything the VM
// host detects itself is one of these.
//
// HostError is whatever ends a step of the VM host: its own ZuziError, or
// the platform's error passed on unchanged (a file error, the JSON
// decoder's error, the vzl layer's error), each shown as it describes
// itself.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "common/json_parse.h"
#include "common/os_error.h"
#include "vm-host/vzl/error.h"

namespace verdanook::vm_host {

class ZuziError {
 public:
  enum class Kind { invalid_configuration };

  static ZuziError invalid_configuration(std::string message) {
    return ZuziError(Kind::invalid_configuration, std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  ZuziError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

class HostError {
 public:
  HostError(ZuziError error) : error_(std::move(error)) {}
  HostError(common::IoError error) : error_(std::move(error)) {}
  HostError(common::json::Error error) : error_(std::move(error)) {}
  HostError(vzl::Error error) : error_(std::move(error)) {}

  // The description: the message of whichever error this is.
  std::string message() const;
  // The VM host's own error, or nullptr for a platform error.
  const ZuziError* zuzi() const { return std::get_if<ZuziError>(&error_); }

 private:
  std::variant<ZuziError, common::IoError, common::json::Error, vzl::Error> error_;
};

// The failed result of `message` as the VM host's own error.
inline std::unexpected<HostError> invalid_configuration(std::string message) {
  return std::unexpected(HostError(ZuziError::invalid_configuration(std::move(message))));
}

}  // namespace verdanook::vm_host
