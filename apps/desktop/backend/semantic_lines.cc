/*
 * Cuts a worker's standard output into pieces and tracks the handoff state from its lines. It also
 * splits standard error into messages and writes commands as compact, key-sorted JSON.
 * next_piece_length ends each stdout piece at a line feed or after 16384 bytes.
 * HandoffTracker::take puts those pieces back into lines and passes each complete JSON object to
 * apply, which updates the shared pending flag and its own change_seen_ state. StderrLines::feed
 * collects bytes into line_ and calls flush at each line feed, and finish must be called once
 * after the last feed.
 */
#include "apps/desktop/backend/semantic_lines.h"

#include <algorithm>

#include "common/json_write.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace verdanook::desktop {

namespace json = common::json;

// For "ab\ncd" the first line feed is at index 2, so 3 is returned. With no line feed in the first
// 16384 bytes the piece is the whole limit, so a piece holds a line feed only as its last byte.
size_t next_piece_length(std::string_view unread) {
  size_t limit = std::min<size_t>(unread.size(), 16384);
  size_t nl = unread.substr(0, limit).find('\n');
  return nl == std::string_view::npos ? limit : nl + 1;
}

// A line is kept only while its size stays within kSemanticLineLimit. Lines that do not parse, or
// parse to something other than an object, are dropped without a word.
bool HandoffTracker::take(std::string_view piece) {
  const bool ends_line = !piece.empty() && piece.back() == '\n';
  // overflow_ stays set until a piece ending in a line feed arrives, so the tail of a long line is
  // thrown away instead of being read as a new line. When the piece that overflows also ends the
  // line, overflow_ is cleared at once and the next piece starts a fresh line.
  if (overflow_ || line_.size() + piece.size() > kSemanticLineLimit) {
    line_.clear();
    overflow_ = !ends_line;
    return false;
  }
  line_ += piece;
  if (!ends_line) return false;
  bool complete = false;
  if (auto doc = json::parse(line_); doc && doc->type() == json::Type::Object) complete = apply(*doc);
  line_.clear();
  return complete;
}

namespace {

// find_last means a repeated key is judged by its last value; a value that is not a string never
// matches.
bool has_text(const json::Value& record, std::string_view key, std::string_view text) {
  const json::Value* v = record.find_last(key);
  return v != nullptr && v->type() == json::Type::String && v->text() == text;
}

}  // namespace

// Three record kinds drive the state. A handoff setStatus sets or lifts pending_ and forgets any
// change seen. A valid runtime record for this session marks a change only while pending and only
// when the generation differs from the last one. A successful get_state response completes the
// handoff only after such a change, and only that case returns true.
bool HandoffTracker::apply(const json::Value& record) {
  if (has_text(record, "type", "extension_ui_request") && has_text(record, "method", "setStatus") &&
      has_text(record, "statusKey", "verdanook.handoff")) {
    const json::Value* status = record.find_last("statusText");
    // A missing statusText lifts the flag just as null does; any other value, even the number 1,
    // sets it.
    pending_.store(status != nullptr && status->type() != json::Type::Null, std::memory_order_release);
    change_seen_ = false;
    return false;
  }
  if (has_text(record, "type", "verdanook_runtime")) {
    const json::Value* schema = record.find_last("schemaVersion");
    const json::Value* generation = record.find_last("generation");
    if (schema == nullptr || schema->type() != json::Type::Unsigned || schema->unsigned_integer() != 1) return false;
    // The id must match session_id_ byte for byte, so an upper-case spelling of the same UUID does
    // not count.
    if (!has_text(record, "sessionId", session_id_)) return false;
    if (generation == nullptr || generation->type() != json::Type::String || !common::Uuid::parse(generation->text()))
      return false;
    std::string text(generation->text());
    // last_generation_ is updated even when nothing is pending, so a generation seen before the
    // handoff began is not new. The first generation seen while pending counts, because an empty
    // optional is unequal to any string.
    if (pending_.load(std::memory_order_acquire) && last_generation_ != text) change_seen_ = true;
    last_generation_ = std::move(text);
    return false;
  }
  if (has_text(record, "type", "response") && has_text(record, "command", "get_state")) {
    const json::Value* success = record.find_last("success");
    if (success == nullptr || success->type() != json::Type::Bool || !success->boolean()) return false;
    if (!change_seen_) return false;
    change_seen_ = false;
    pending_.store(false, std::memory_order_release);
    return true;
  }
  return false;
}

void StderrLines::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    // line_ never grows past kSemanticLineLimit, so room cannot underflow.
    size_t room = kSemanticLineLimit - line_.size();
    // Bytes past the limit are dropped, and dropped_ records that so flush can add the "
    // [truncated]" suffix.
    if (part.size() > room) dropped_ = true;
    line_.append(part.substr(0, std::min(room, part.size())));
    if (nl == std::string_view::npos) return;
    flush();
    bytes.remove_prefix(nl + 1);
  }
}

void StderrLines::finish() {
  if (!line_.empty() || dropped_) flush();
}

void StderrLines::flush() {
  std::string_view line(line_);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string text = common::lossy_utf8(line);
  if (dropped_) text += " [truncated]";
  line_.clear();
  dropped_ = false;
  // An empty line counts as blank too, because all_of is true for an empty range; blank lines
  // still reset line_ and dropped_.
  bool blank = std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
  if (!blank) emit_(std::move(text));
}

// Writing with Members::kSorted orders keys at each nested object.
std::string encode_sorted_compact(const json::Value& value) {
  std::string out;
  json::Writer w(out);
  w.value(value, json::Writer::Members::kSorted);
  // A parsed value holds only valid UTF-8, so writing it back cannot fail.
  (void)w.finish();
  return out;
}

}  // namespace verdanook::desktop
