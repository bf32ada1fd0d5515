// nlohmann's SAX parser drives a compact tree builder. nlohmann reports
// positions only inside its syntax error messages, so the input is fed
// through an iterator that publishes how far the lexer has read; when a SAX
// event needs a position, the bytes read since the last one are scanned for
// line breaks. Counting at events rather than per byte keeps the lexer's
// inner loop short.

#include "common/json_parse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/hex.h"
#include "common/json_write.h"
#include "common/utf8.h"

namespace verdanook::common::json {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_number_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Where reading stands. The lexer only moves forward (it re-reads a byte it
// put back without moving the iterator), and so do the positions the
// builder asks for, so each byte is scanned once.
class Cursor {
 public:
  explicit Cursor(const char* begin) : read_(begin), begin_(begin), scanned_(begin), line_start_(begin) {}

  // After the last byte read.
  Position after() { return at(read_); }

  // The lexer reads one byte past a number (unless the input ends there), so
  // the number ended before the last byte read.
  Position number_end() {
    if (read_ != begin_ && !is_number_byte(static_cast<unsigned char>(read_[-1]))) return at(read_ - 1);
    return at(read_);
  }

  // Called by the iterator as the lexer consumes bytes.
  void read_up_to(const char* p) { read_ = p; }

 private:
  Position at(const char* p) {
    if (p < scanned_) {  // not expected: recount rather than scan a negative length
      scanned_ = line_start_ = begin_;
      line_ = 1;
    }
    while (scanned_ != p) {
      const void* newline = std::memchr(scanned_, '\n', static_cast<size_t>(p - scanned_));
      if (newline == nullptr) {
        scanned_ = p;
        break;
      }
      ++line_;
      line_start_ = static_cast<const char*>(newline) + 1;
      scanned_ = line_start_;
    }
    return {line_, static_cast<uint64_t>(p - line_start_)};
  }

  const char* read_;
  const char* begin_;
  const char* scanned_;     // line breaks before it are counted
  const char* line_start_;  // just after the last line break counted
  uint64_t line_ = 1;
};

class InputIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  InputIterator(const char* p, Cursor* cursor) : p_(p), cursor_(cursor) {}

  reference operator*() const { return *p_; }
  InputIterator& operator++() {
    cursor_->read_up_to(++p_);
    return *this;
  }
  InputIterator operator++(int) {
    InputIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const InputIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  Cursor* cursor_;
};

void append_position(std::string& out, Position where) {
  out += " at line ";
  append_unsigned(out, where.line);
  out += " column ";
  append_unsigned(out, where.column);
}

// Reads the decimal number at s[i..], advancing i.
bool take_number(std::string_view s, size_t& i, uint64_t& n) {
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data() + i) return false;
  i = static_cast<size_t>(end - s.data());
  return true;
}

// "[json.exception.parse_error.101] parse error at line L, column C: <what>"
// becomes "<what> at line L column C". The description quotes the bytes last
// read, which may be ill-formed UTF-8; messages are text, so those bytes
// become U+FFFD.
std::string syntax_message(std::string_view what, Position fallback) {
  Position where = fallback;
  std::string_view description = what;
  if (size_t bracket = what.find("] "); what.starts_with("[json.exception.") && bracket != what.npos) {
    description = what.substr(bracket + 2);
  }
  constexpr std::string_view kLead = "parse error at line ";
  constexpr std::string_view kColumn = ", column ";
  if (description.starts_with(kLead)) {
    size_t i = kLead.size();
    uint64_t line = 0, column = 0;
    if (take_number(description, i, line) && description.substr(i).starts_with(kColumn)) {
      i += kColumn.size();
      if (take_number(description, i, column) && description.substr(i).starts_with(": ")) {
        where = Position{line, column};
        description = description.substr(i + 2);
      }
    }
  }
  std::string out = lossy_utf8(description);
  append_position(out, where);
  return out;
}

// The UTF-16 unit of the escape "\uXXXX" at s[i], or -1 when there is none.
int32_t escaped_unit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  return hex_code_unit(s, i + 2);
}

// The text with every lone surrogate escape inside a string rewritten as
// "\ufffd" (six bytes for six), or nothing when it has none. Strings are
// tracked so that an escaped backslash or quote is never taken for the
// start of an escape or the end of a string.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (c != '\\' || !in_string) continue;
    const int32_t unit = escaped_unit(text, i);
    if (unit < 0) {
      ++i;  // the escaped byte: '"' or '\\' must not count again
      continue;
    }
    const bool paired = is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, i + 6));
    if (paired) {
      i += 11;
      continue;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (!out) out.emplace(text);
      out->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return out;
}

}  // namespace

// The SAX handler. Containers under construction sit on a stack, their
// finished children on one scratch vector per kind (a container's children
// are the tail of it). Closing a container copies its children, exactly
// sized, into the arena: blocks that become the Document's storage. Values
// and members are trivially copyable and destructible, so the arena needs no
// destructors and the tree is freed block by block, without recursion.
class Builder {
 public:
  explicit Builder(Cursor& cursor) : cursor_(cursor) {}

  bool null() { return add(scalar(Type::Null, cursor_.after())); }
  bool boolean(bool b) {
    Value v = scalar(Type::Bool, cursor_.after());
    v.scalar_.boolean = b;
    return add(v);
  }
  bool number_integer(int64_t n) {
    // Only negative numbers arrive here, so 0 was written "-0": an integer
    // that is not one of the non-negative integers fields accept.
    if (n == 0) return add(text_value(Type::Float, cursor_.number_end(), kNegativeZero));
    Value v = scalar(Type::Integer, cursor_.number_end());
    v.scalar_.integer = n;
    return add(v);
  }
  bool number_unsigned(uint64_t n) {
    Value v = scalar(Type::Unsigned, cursor_.number_end());
    v.scalar_.unsigned_integer = n;
    return add(v);
  }
  bool number_float(double, const std::string& raw) {
    return add(text_value(Type::Float, cursor_.number_end(), copy_text(raw)));
  }
  bool string(std::string& s) { return add(text_value(Type::String, cursor_.after(), copy_text(s))); }
  bool binary(nlohmann::json::binary_t&) { return false; }  // only binary formats produce it

  bool start_object(size_t) { return open(Type::Object); }
  bool key(std::string& k) {
    Frame& top = stack_.back();
    top.key = intern_key(k);
    top.key_end = cursor_.after();
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(Type::Array); }
  bool end_array() { return close(); }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = syntax_message(e.what(), cursor_.after());
    return false;
  }

  std::string take_error() { return error_.empty() ? std::string("invalid JSON") : std::move(error_); }
  Document take_document() {
    Document document;
    static_cast<Value&>(document) = root_;
    document.blocks_ = std::move(blocks_);
    return document;
  }

 private:
  static constexpr std::string_view kNegativeZero = "-0";
  // Arena blocks grow from the first size to the largest by doubling, so a
  // small document costs little and a large one few allocations. A request
  // of half a block or more gets a block of its own.
  static constexpr size_t kFirstBlock = size_t{4} << 10;
  static constexpr size_t kLargestBlock = size_t{1} << 20;
  // Keys repeat from record to record: short ones are stored once per slot
  // of a small direct-mapped cache.
  static constexpr size_t kKeyCacheSlots = 64;
  static constexpr size_t kLongestCachedKey = 32;

  struct Frame {
    Type type;
    uint32_t first_child;  // index into items_ or members_
    const char* key;       // pending key of an object
    Position key_end;
  };

  // Positions and sizes fit 32 bits: parse() refuses inputs that long.
  static Value scalar(Type type, Position end) {
    Value v;
    v.type_ = type;
    v.end_line_ = static_cast<uint32_t>(end.line);
    v.end_column_ = static_cast<uint32_t>(end.column);
    return v;
  }
  static Value text_value(Type type, Position end, std::string_view text) {
    Value v = scalar(type, end);
    v.scalar_.chars = text.data();
    v.size_ = static_cast<uint32_t>(text.size());
    return v;
  }

  std::byte* allocate(size_t size, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (block_ == nullptr || at + size > block_size_) {
      if (size >= next_block_ / 2) return new_block(size);
      block_ = new_block(next_block_);
      block_size_ = next_block_;
      next_block_ = std::min(next_block_ * 2, kLargestBlock);
      at = 0;
    }
    used_ = at + size;
    return block_ + at;
  }

  std::byte* new_block(size_t size) {
    blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    return blocks_.back().get();
  }

  std::string_view copy_text(std::string_view s) {
    if (s.empty()) return {};
    char* to = reinterpret_cast<char*>(allocate(s.size(), 1));
    s.copy(to, s.size());
    return {to, s.size()};
  }

  template <class T>
  const T* copy_children(std::vector<T>& scratch, size_t first) {
    const size_t n = scratch.size() - first;
    if (n == 0) return nullptr;
    T* to = reinterpret_cast<T*>(allocate(n * sizeof(T), alignof(T)));
    std::uninitialized_copy(scratch.begin() + static_cast<ptrdiff_t>(first), scratch.end(), to);
    scratch.resize(first);
    return to;
  }

  // A key is stored after its length (see Member::key), once per slot of
  // the key cache.
  const char* intern_key(std::string_view k) {
    if (k.size() > kLongestCachedKey) return copy_key(k);
    uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : k) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    const char*& slot = key_cache_[hash % kKeyCacheSlots];
    if (slot == nullptr || Member::stored_key(slot) != k) slot = copy_key(k);
    return slot;
  }

  const char* copy_key(std::string_view k) {
    const uint32_t size = static_cast<uint32_t>(k.size());
    std::byte* to = allocate(sizeof size + k.size(), alignof(uint32_t));
    std::memcpy(to, &size, sizeof size);
    k.copy(reinterpret_cast<char*>(to + sizeof size), k.size());
    return reinterpret_cast<const char*>(to + sizeof size);
  }

  bool open(Type type) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      append_position(error_, cursor_.after());
      return false;
    }
    const size_t first = type == Type::Array ? items_.size() : members_.size();
    stack_.push_back(Frame{type, static_cast<uint32_t>(first), nullptr, {}});
    return true;
  }

  bool close() {
    const Frame frame = stack_.back();
    stack_.pop_back();
    Value v = scalar(frame.type, cursor_.after());
    if (frame.type == Type::Array) {
      v.size_ = static_cast<uint32_t>(items_.size() - frame.first_child);
      v.scalar_.items = copy_children(items_, frame.first_child);
    } else {
      v.size_ = static_cast<uint32_t>(members_.size() - frame.first_child);
      v.scalar_.members = copy_children(members_, frame.first_child);
    }
    return add(v);
  }

  bool add(const Value& v) {
    if (stack_.empty()) {
      root_ = v;
      return true;
    }
    const Frame& top = stack_.back();
    if (top.type == Type::Array) {
      items_.push_back(v);
    } else {
      Member& m = members_.emplace_back();
      m.key_ = top.key;
      m.key_line_ = static_cast<uint32_t>(top.key_end.line);
      m.key_column_ = static_cast<uint32_t>(top.key_end.column);
      m.value_ = v;
    }
    return true;
  }

  Cursor& cursor_;
  std::vector<Frame> stack_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::array<const char*, kKeyCacheSlots> key_cache_{};
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* block_ = nullptr;  // the block being filled
  size_t block_size_ = 0;
  size_t used_ = 0;
  size_t next_block_ = kFirstBlock;
  Value root_;
  std::string error_;
};

// The arena runs no destructors and copies children bytewise.
static_assert(std::is_trivially_copyable_v<Value> && std::is_trivially_destructible_v<Value>);
static_assert(std::is_trivially_copyable_v<Member> && std::is_trivially_destructible_v<Member>);
static_assert(sizeof(void*) != 8 || (sizeof(Value) == 24 && sizeof(Member) == 40), "the tree's size per value");

Document::Document(Document&& other) noexcept
    : Value(static_cast<const Value&>(other)), blocks_(std::move(other.blocks_)) {
  static_cast<Value&>(other) = Value();
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    static_cast<Value&>(*this) = static_cast<const Value&>(other);
    blocks_ = std::move(other.blocks_);
    static_cast<Value&>(other) = Value();
  }
  return *this;
}

const Value* Value::find_last(std::string_view key) const {
  const std::span<const Member> all = members();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->key() == key) return &it->value();
  }
  return nullptr;
}

Result<Document> parse(std::string_view text, LoneSurrogates lone) {
  if (lone == LoneSurrogates::kReplace && text.size() < kMaxInputSize) {
    // Only when there is one: the copy lives while the tree is built from it.
    if (std::optional<std::string> replaced = replace_lone_surrogates(text)) return parse(*replaced);
  }
  if (text.size() >= kMaxInputSize) {
    return std::unexpected(error_at({1, 0}, "input too large (4 GiB or more)"));
  }
  if (text.starts_with(kByteOrderMark)) {
    return std::unexpected(error_at({1, 1}, "syntax error while parsing value - unexpected byte order mark"));
  }
  Cursor cursor(text.data());
  Builder builder(cursor);
  try {
    const bool ok = nlohmann::json::sax_parse(InputIterator(text.data(), &cursor),
                                              InputIterator(text.data() + text.size(), &cursor), &builder,
                                              nlohmann::json::input_format_t::json, /*strict=*/true,
                                              /*ignore_comments=*/false);
    if (!ok) return std::unexpected(Error(builder.take_error()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(syntax_message(e.what(), cursor.after())));
  } catch (const std::exception& e) {
    return std::unexpected(error_at(cursor.after(), e.what()));
  }
  return builder.take_document();
}

Error error_at(Position where, std::string_view what) {
  std::string message(what);
  append_position(message, where);
  return Error(std::move(message));
}

}  // namespace verdanook::common::json
