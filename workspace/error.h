// The workspace tool's one error type, printed after "verdanook-workspace: "
// on failure:
//   Core     the core error's message
//   Io       "<strerror text> (os error N)"
//   Json     the JSON error's own message, bare
//   Flow     a fixed text of review or apply, unchanged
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

struct ArchiveFault {
  std::string text;  // one of the archive's fixed fault texts
};

class WorkspaceError {
 public:
  using Value = std::variant<core::Error, common::IoError, common::json::Error, FlowMessage, ArchiveFault>;

  WorkspaceError(core::Error e) : value_(std::move(e)) {}          // NOLINT: implicit on purpose
  WorkspaceError(common::IoError e) : value_(std::move(e)) {}      // NOLINT
  WorkspaceError(common::json::Error e) : value_(std::move(e)) {}  // NOLINT
  WorkspaceError(FlowMessage m) : value_(std::move(m)) {}          // NOLINT
  WorkspaceError(ArchiveFault f) : value_(std::move(f)) {}         // NOLINT
  static WorkspaceError flow(std::string text) { return WorkspaceError(FlowMessage{std::move(text)}); }
  static WorkspaceError archive(std::string text) { return WorkspaceError(ArchiveFault{std::move(text)}); }

  const Value& value() const { return value_; }
  // The text printed after the program's prefix.
  std::string message() const;

 private:
  Value value_;
};

template <class T>
using WorkspaceResult = std::expected<T, WorkspaceError>;

}  // namespace verdanook::workspace
