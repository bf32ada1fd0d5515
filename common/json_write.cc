#include "common/json_write.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace verdanook::common::json {

namespace {

// Bytes that end a run copied as it is: those written escaped, and the
// start of a multi-byte sequence, which must be checked.
constexpr std::array<bool, 256> kStopsRun = [] {
  std::array<bool, 256> table{};
  for (size_t b = 0; b < 256; ++b) table[b] = b < 0x20 || b == '"' || b == '\\' || b >= 0x80;
  return table;
}();

}  // namespace

// Texts run to megabytes with stops tens of bytes apart, so eight bytes are
// tested at a time: a word without a stop is skipped whole.
size_t next_string_stop(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  // Non-zero exactly when some byte of v is below n (n at most 0x80).
  constexpr auto has_below = [](uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  while (s.size() - i >= sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if ((w & kHigh) | has_below(w, 0x20) | has_below(w ^ (kOnes * '"'), 1) | has_below(w ^ (kOnes * '\\'), 1)) break;
    i += sizeof w;
  }
  while (i < s.size() && !kStopsRun[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

namespace {

void append_escape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default:
      out += "\\u00";
      out += kLowerHexDigits[b >> 4];
      out += kLowerHexDigits[b & 0xF];
  }
}

// The byte at which a decoder reading s[i..] gives up, in nlohmann's terms:
// a byte that cannot start a sequence is itself at fault; otherwise the byte
// that breaks the sequence, or the last byte when the text ends inside it.
size_t offending_index(std::string_view s, size_t i, size_t subpart) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0xC2 || lead > 0xF4) return i;
  return i + subpart < s.size() ? i + subpart : s.size() - 1;
}

}  // namespace

std::expected<void, Error> append_string(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while ((i = next_string_stop(s, i)) < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      size_t subpart = 0;
      const size_t n = utf8_sequence_length(s, i, &subpart);
      if (n == 0) {
        out.resize(start);
        const size_t at = offending_index(s, i, subpart);
        const auto bad = static_cast<unsigned char>(s[at]);
        std::string message = "invalid UTF-8 byte at index " + std::to_string(at) + ": 0x";
        message += kUpperHexDigits[bad >> 4];
        message += kUpperHexDigits[bad & 0xF];
        return std::unexpected(Error(std::move(message)));
      }
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    append_escape(out, b);
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return {};
}

void append_unsigned(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

namespace {

// "0," … "255," with each entry's length, built once.
struct ByteTable {
  char text[256][4];
  uint8_t size[256];
  ByteTable() {
    for (int b = 0; b < 256; ++b) {
      auto [end, ec] = std::to_chars(text[b], text[b] + 3, b);
      *end = ',';
      size[b] = static_cast<uint8_t>(end - text[b] + 1);
    }
  }
};

}  // namespace

void append_byte_array(std::string& out, std::string_view bytes) {
  static const ByteTable table;
  const size_t start = out.size();
  out.resize(start + 2 + bytes.size() * 4);
  char* p = out.data() + start;
  *p++ = '[';
  for (unsigned char b : bytes) {
    std::memcpy(p, table.text[b], 4);
    p += table.size[b];
  }
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out.resize(static_cast<size_t>(p - out.data()));
}

void Writer::append_checked(std::string_view s) {
  if (auto r = append_string(out_, s); !r) error_ = std::move(r.error());
}

Writer& Writer::open(char bracket) {
  if (error_) return *this;
  separate();
  out_ += bracket;
  need_comma_ = false;
  return *this;
}

Writer& Writer::close(char bracket) {
  if (error_) return *this;
  out_ += bracket;
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (error_) return *this;
  separate();
  append_checked(name);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  if (error_) return *this;
  separate();
  append_checked(s);
  return *this;
}

Writer& Writer::unsigned_integer(uint64_t n) {
  if (error_) return *this;
  separate();
  append_unsigned(out_, n);
  return *this;
}

Writer& Writer::boolean(bool b) { return raw(b ? "true" : "false"); }

Writer& Writer::null() { return raw("null"); }

Writer& Writer::raw(std::string_view json) {
  if (error_) return *this;
  separate();
  out_ += json;
  return *this;
}

Writer& Writer::value(const Value& root, Members order) {
  // One open array or object: what is left of its items or members. Sorted
  // objects keep their members as pointers, sorted and without repeats.
  struct Open {
    std::span<const Value> items;
    std::span<const Member> members;
    std::vector<const Member*> sorted;
    size_t next_sorted = 0;
    bool object;
  };
  std::vector<Open> stack;
  const Value* next = &root;
  while (!error_) {
    if (next != nullptr) {
      const Value& v = *next;
      next = nullptr;
      switch (v.type()) {
        case Type::Null: null(); break;
        case Type::Bool: boolean(v.boolean()); break;
        case Type::Integer: {
          char buf[24];
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.integer());
          raw(std::string_view(buf, static_cast<size_t>(end - buf)));
          break;
        }
        case Type::Unsigned: unsigned_integer(v.unsigned_integer()); break;
        case Type::Float: raw(v.text()); break;
        case Type::String: string(v.text()); break;
        case Type::Array:
          begin_array();
          stack.push_back({v.items(), {}, {}, 0, false});
          break;
        case Type::Object:
          begin_object();
          if (order == Members::kInputOrder) {
            stack.push_back({{}, v.members(), {}, 0, true});
          } else {
            std::vector<const Member*> sorted;
            sorted.reserve(v.members().size());
            for (const Member& m : v.members()) sorted.push_back(&m);
            // Equal keys stay in input order (the members are one array), so
            // the last of a run is the one written.
            std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) {
              return a->key() != b->key() ? a->key() < b->key() : std::less<const Member*>()(a, b);
            });
            std::vector<const Member*> last;
            last.reserve(sorted.size());
            for (size_t i = 0; i < sorted.size(); ++i) {
              if (i + 1 < sorted.size() && sorted[i + 1]->key() == sorted[i]->key()) continue;
              last.push_back(sorted[i]);
            }
            stack.push_back({{}, {}, std::move(last), 0, true});
          }
          break;
      }
      continue;
    }
    if (stack.empty()) break;
    Open& top = stack.back();
    const Member* member = nullptr;
    if (top.object && top.next_sorted < top.sorted.size()) {
      member = top.sorted[top.next_sorted++];
    } else if (top.object && !top.members.empty()) {
      member = &top.members.front();
      top.members = top.members.subspan(1);
    }
    if (member != nullptr) {
      key(member->key());
      next = &member->value();
    } else if (!top.object && !top.items.empty()) {
      next = &top.items.front();
      top.items = top.items.subspan(1);
    } else {
      top.object ? end_object() : end_array();
      stack.pop_back();
    }
  }
  return *this;
}

Result<void> Writer::finish() {
  if (!error_) return {};
  out_.resize(start_);
  return std::unexpected(std::move(*error_));
}

}  // namespace verdanook::common::json
