// The fast reader for a snapshot's own compact form (core/snapshot.h).
//
// Stored snapshots are always the exact text to_json() wrote, so they are
// read here straight into entries, without the generic parser's document.
// The reader accepts nothing but that form: every key in its place, no
// whitespace, numbers without leading zeros, digests in lower-case hex, and
// strings with exactly the escapes the writer uses. Any other byte makes it
// give up (nullopt) and from_json falls back to the general reader, which
// alone names faults. So for every text it accepts, to_json() of the result
// is that text again, and the general reader would have read the same.
// A single forward pass with no nesting beyond the fixed shape: no recursion,
// and every read checks the end of the text first.
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_parse.h"
#include "common/utf8.h"
#include "core/snapshot.h"

namespace verdanook::core {

namespace {

// Bytes a compact string holds as they are, other than multi-byte UTF-8:
// printable ASCII without the quote and the backslash.
constexpr bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // Consumes `literal` when the text continues with exactly it.
  bool literal(std::string_view literal) {
    if (text_.size() - pos_ < literal.size() || text_.compare(pos_, literal.size(), literal) != 0) return false;
    pos_ += literal.size();
    return true;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // A non-negative integer as std::to_chars writes it: "0" or a non-zero
  // digit first, within T's range.
  template <class T>
  bool number(T& out) {
    const char* begin = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    if (begin == end || *begin < '0' || *begin > '9') return false;
    if (*begin == '0' && end - begin > 1 && begin[1] >= '0' && begin[1] <= '9') return false;
    auto [stop, ec] = std::from_chars(begin, end, out);
    if (ec != std::errc()) return false;
    pos_ += static_cast<size_t>(stop - begin);
    return true;
  }

  // A string as common::json::append_string writes it, quotes included.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    out.clear();
    size_t run = pos_;  // start of the bytes not yet copied
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (plain_ascii(b)) {
        ++pos_;
        continue;
      }
      if (b >= 0x80) {
        const size_t n = common::utf8_sequence_length(text_, pos_);
        if (n == 0) return false;
        pos_ += n;
        continue;
      }
      out.append(text_.data() + run, pos_ - run);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b != '\\') return false;  // a raw control byte
      auto escaped = escape();
      if (!escaped) return false;
      out += *escaped;
      run = pos_;
    }
    return false;
  }

  // 64 lower-case hex digits in quotes.
  bool digest(Digest& out) {
    constexpr size_t kHexSize = 2 * Digest::kSize;
    if (text_.size() - pos_ < kHexSize + 2 || text_[pos_] != '"' || text_[pos_ + 1 + kHexSize] != '"') return false;
    std::string_view hex = text_.substr(pos_ + 1, kHexSize);
    for (char c : hex) {
      if (lower_hex_value(c) < 0) return false;
    }
    auto parsed = Digest::from_str(hex);
    if (!parsed) return false;
    out = *parsed;
    pos_ += kHexSize + 2;
    return true;
  }

 private:
  // After a backslash: the byte one of the writer's escapes stands for.
  std::optional<char> escape() {
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return std::nullopt;
    const char c = text_[pos_++];
    switch (c) {
      case '"': return '"';
      case '\\': return '\\';
      case 'b': return '\b';
      case 't': return '\t';
      case 'n': return '\n';
      case 'f': return '\f';
      case 'r': return '\r';
      case 'u': break;
      default: return std::nullopt;
    }
    // \u00xx, lower-case, only for the control bytes without a short form.
    if (text_.size() - pos_ < 4 || text_[pos_] != '0' || text_[pos_ + 1] != '0') return std::nullopt;
    const int high = lower_hex_value(text_[pos_ + 2]);
    const int low = lower_hex_value(text_[pos_ + 3]);
    if (high < 0 || high > 1 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high << 4 | low);
    if (byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') return std::nullopt;
    pos_ += 4;
    return static_cast<char>(byte);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool read_kind(CompactReader& r, EntryKind& kind) {
  if (r.literal(R"("directory"})")) {
    kind = DirectoryKind{};
    return true;
  }
  if (r.literal(R"("file","digest":)")) {
    FileKind file;
    if (!r.digest(file.digest) || !r.literal(R"(,"length":)") || !r.number(file.length) || !r.literal("}")) {
      return false;
    }
    kind = std::move(file);
    return true;
  }
  if (r.literal(R"("symlink","target":)")) {
    SymlinkKind link;
    if (!r.string(link.target) || !r.literal("}")) return false;
    kind = std::move(link);
    return true;
  }
  return false;
}

bool read_entry(CompactReader& r, TreeEntry& entry) {
  return r.literal(R"({"path":)") && r.string(entry.path) && r.literal(R"(,"mode":)") && r.number(entry.mode) &&
         r.literal(R"(,"kind":{"kind":)") && read_kind(r, entry.kind) && r.literal("}");
}

}  // namespace

std::optional<TreeSnapshot> TreeSnapshot::from_compact_json(std::string_view text) {
  // The general reader refuses texts this long; leave the refusal to it.
  if (text.size() >= common::json::kMaxInputSize) return std::nullopt;
  CompactReader r(text);
  TreeSnapshot out;
  if (!r.literal(R"({"schema_version":)") || !r.number(out.schema_version) || !r.literal(R"(,"entries":[)")) {
    return std::nullopt;
  }
  if (!r.peek(']')) {
    do {
      TreeEntry& entry = out.entries.emplace_back();
      if (!read_entry(r, entry)) return std::nullopt;
    } while (r.literal(","));
  }
  if (!r.literal(R"(],"excluded_paths":[)")) return std::nullopt;
  if (!r.peek(']')) {
    do {
      if (!r.string(out.excluded_paths.emplace_back())) return std::nullopt;
    } while (r.literal(","));
  }
  if (!r.literal("]}") || !r.at_end()) return std::nullopt;
  return out;
}

}  // namespace verdanook::core
