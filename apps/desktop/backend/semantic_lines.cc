#include "apps/desktop/backend/semantic_lines.h"

#include <algorithm>
#include <vector>

#include "common/json_write.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace verdanook::desktop {

namespace json = common::json;

size_t next_piece_length(std::string_view unread) {
  size_t limit = std::min<size_t>(unread.size(), 16384);
  size_t nl = unread.substr(0, limit).find('\n');
  return nl == std::string_view::npos ? limit : nl + 1;
}

bool HandoffTracker::take(std::string_view piece) {
  const bool ends_line = !piece.empty() && piece.back() == '\n';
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

bool has_text(const json::Value& record, std::string_view key, std::string_view text) {
  const json::Value* v = record.find_last(key);
  return v != nullptr && v->type() == json::Type::String && v->text() == text;
}

}  // namespace

bool HandoffTracker::apply(const json::Value& record) {
  if (has_text(record, "type", "extension_ui_request") && has_text(record, "method", "setStatus") &&
      has_text(record, "statusKey", "verdanook.handoff")) {
    const json::Value* status = record.find_last("statusText");
    pending_.store(status != nullptr && status->type() != json::Type::Null, std::memory_order_release);
    change_seen_ = false;
    return false;
  }
  if (has_text(record, "type", "verdanook_runtime")) {
    const json::Value* schema = record.find_last("schemaVersion");
    const json::Value* generation = record.find_last("generation");
    if (schema == nullptr || schema->type() != json::Type::Unsigned || schema->unsigned_integer() != 1) return false;
    if (!has_text(record, "sessionId", session_id_)) return false;
    if (generation == nullptr || generation->type() != json::Type::String || !common::Uuid::parse(generation->text()))
      return false;
    std::string text(generation->text());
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
    size_t room = kSemanticLineLimit - line_.size();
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
  bool blank = std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
  if (!blank) emit_(std::move(text));
}

namespace {

void append_scalar(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      out += "null";
      break;
    case json::Type::Bool:
      out += v.boolean() ? "true" : "false";
      break;
    case json::Type::Integer:
      out += std::to_string(v.integer());
      break;
    case json::Type::Unsigned:
      json::append_unsigned(out, v.unsigned_integer());
      break;
    case json::Type::Float:
      out += v.text();
      break;
    case json::Type::String:
      (void)json::append_string(out, v.text());
      break;
    default:
      break;
  }
}

struct Frame {
  const json::Value* value;
  std::vector<const json::Member*> members;  // objects: sorted, last of each key
  size_t next = 0;
  size_t count() const { return value->type() == json::Type::Object ? members.size() : value->items().size(); }
};

Frame open_frame(std::string& out, const json::Value& v) {
  Frame f{&v, {}, 0};
  if (v.type() == json::Type::Array) {
    out += '[';
    return f;
  }
  out += '{';
  for (const json::Member& m : v.members()) f.members.push_back(&m);
  std::stable_sort(f.members.begin(), f.members.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key() < b->key(); });
  std::vector<const json::Member*> last;
  for (size_t i = 0; i < f.members.size(); ++i) {
    if (i + 1 < f.members.size() && f.members[i + 1]->key() == f.members[i]->key()) continue;
    last.push_back(f.members[i]);
  }
  f.members = std::move(last);
  return f;
}

}  // namespace

std::string encode_sorted_compact(const json::Value& value) {
  std::string out;
  auto is_container = [](const json::Value& v) {
    return v.type() == json::Type::Array || v.type() == json::Type::Object;
  };
  if (!is_container(value)) {
    append_scalar(out, value);
    return out;
  }
  std::vector<Frame> stack;
  stack.push_back(open_frame(out, value));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.count()) {
      out += top.value->type() == json::Type::Object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    const json::Value* child;
    if (top.value->type() == json::Type::Object) {
      const json::Member* m = top.members[top.next];
      (void)json::append_string(out, m->key());
      out += ':';
      child = &m->value();
    } else {
      child = &top.value->items()[top.next];
    }
    ++top.next;
    if (is_container(*child)) {
      stack.push_back(open_frame(out, *child));  // `top` is not used after this
    } else {
      append_scalar(out, *child);
    }
  }
  return out;
}

}  // namespace verdanook::desktop
