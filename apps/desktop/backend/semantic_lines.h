// The pure parts of a semantic worker's streams, apart from threads and
// pipes so they can be fuzzed: how standard output is cut into pieces and
// which lines move the handoff state, how standard error becomes messages,
// and how a command is written as one line.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_parse.h"

namespace verdanook::desktop {

inline constexpr size_t kSemanticReadBuffer = 8192;
inline constexpr size_t kSemanticLineLimit = 65536;

// The length of the next piece of the unread bytes: up to and including the
// first line feed, at most 16384 bytes, at most what is there.
size_t next_piece_length(std::string_view unread);

// Follows the worker's output line by line (lines of at most 65536 bytes,
// newline included, are held and parsed; longer ones pass through) and
// applies the handoff rules. `pending` is the flag `send` reads.
class HandoffTracker {
 public:
  HandoffTracker(std::string session_id, std::atomic<bool>& pending)
      : session_id_(std::move(session_id)), pending_(pending) {}

  // Takes one piece; true when its line completed a handoff.
  bool take(std::string_view piece);

 private:
  bool apply(const common::json::Value& record);

  std::string session_id_;  // canonical
  std::atomic<bool>& pending_;
  std::string line_;
  bool overflow_ = false;
  bool change_seen_ = false;
  std::optional<std::string> last_generation_;
};

// Cuts standard error into lines (line feed not included), keeping at most
// the first 65536 bytes of each; `emit` gets the text of every line that is
// not blank: trailing carriage returns removed, invalid UTF-8 replaced,
// " [truncated]" appended when bytes were dropped.
class StderrLines {
 public:
  explicit StderrLines(std::function<void(std::string)> emit) : emit_(std::move(emit)) {}
  void feed(std::string_view bytes);
  // The end of the stream: a non-empty unterminated rest is a last line.
  void finish();

 private:
  void flush();

  std::function<void(std::string)> emit_;
  std::string line_;
  bool dropped_ = false;
};

// A JSON value as compact text with object keys in ascending byte order at
// every level (a repeated key keeps its last value). No recursion.
std::string encode_sorted_compact(const common::json::Value& value);

}  // namespace verdanook::desktop
