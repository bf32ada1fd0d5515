// The workspace tool's errors.
//
// FlowError is the error of review and apply; WorkspaceError is the tool's
// one error type, printed after "verdanook-workspace: " on failure:
//   Core     the core error's message
//   Io       "<strerror text> (os error N)"
//   Json     the JSON error's own message, bare
//   Flow     the FlowError's text
//   Archive  "invalid workspace archive: <fixed fault text>"
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "common/json_read.h"
#include "common/os_error.h"
#include "core/error.h"

namespace verdanook::workspace {

struct FlowMessage {
  std::string text;  // printed unchanged, e.g. "The reviewed trees changed"
};

class FlowError {
 public:
  FlowError(core::Error e) : value_(std::move(e)) {}            // NOLINT: implicit on purpose
  FlowError(common::IoError e) : value_(std::move(e)) {}        // NOLINT
  FlowError(common::json::Error e) : value_(std::move(e)) {}    // NOLINT
  FlowError(FlowMessage m) : value_(std::move(m)) {}            // NOLINT
  static FlowError message(std::string text) { return FlowError(FlowMessage{std::move(text)}); }

  const std::variant<core::Error, common::IoError, common::json::Error, FlowMessage>& value() const { return value_; }
  std::string text() const;

 private:
  std::variant<core::Error, common::IoError, common::json::Error, FlowMessage> value_;
};

struct ArchiveFault {
  std::string text;  // one of the archive's fixed fault texts
};

class WorkspaceError {
 public:
  WorkspaceError(core::Error e) : value_(std::move(e)) {}          // NOLINT
  WorkspaceError(common::IoError e) : value_(std::move(e)) {}      // NOLINT
  WorkspaceError(common::json::Error e) : value_(std::move(e)) {}  // NOLINT
  WorkspaceError(FlowError e) : value_(std::move(e)) {}            // NOLINT
  WorkspaceError(ArchiveFault f) : value_(std::move(f)) {}         // NOLINT
  static WorkspaceError archive(std::string text) { return WorkspaceError(ArchiveFault{std::move(text)}); }

  const std::variant<core::Error, common::IoError, common::json::Error, FlowError, ArchiveFault>& value() const {
    return value_;
  }
  std::string text() const;

 private:
  std::variant<core::Error, common::IoError, common::json::Error, FlowError, ArchiveFault> value_;
};

template <class T>
using FlowResult = std::expected<T, FlowError>;
template <class T>
using WorkspaceResult = std::expected<T, WorkspaceError>;

}  // namespace verdanook::workspace
