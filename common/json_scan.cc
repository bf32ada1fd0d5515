// A checker that walks the grammar the way nlohmann's lexer and parser do
// (which parse() drives), so that both agree on every text: the same escape
// and surrogate rules, the same number grammar with a number too large for
// a double refused, a NUL byte at a token's start taken as the end of the
// input. Containers sit on a fixed stack of kMaxDepth.

#include "common/json_scan.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "common/hex.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "common/utf8.h"

namespace verdanook::common::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// An integer of this many digits or fewer needs no check that it fits.
constexpr size_t kShortInteger = 18;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr char32_t kReplacement = 0xFFFD;

// The escape at s[i] (a backslash): its length and the code point it
// stands for; 0 for an escape nlohmann refuses. A lone surrogate is U+FFFD
// when `lone` says so, else refused.
size_t read_escape(std::string_view s, size_t i, char32_t& code_point, LoneSurrogates lone = LoneSurrogates::kReplace) {
  if (s.size() - i < 2) return 0;
  switch (s[i + 1]) {
    case '"': code_point = '"'; return 2;
    case '\\': code_point = '\\'; return 2;
    case '/': code_point = '/'; return 2;
    case 'b': code_point = '\b'; return 2;
    case 'f': code_point = '\f'; return 2;
    case 'n': code_point = '\n'; return 2;
    case 'r': code_point = '\r'; return 2;
    case 't': code_point = '\t'; return 2;
    case 'u': break;
    default: return 0;
  }
  const int32_t first = hex_code_unit(s, i + 2);
  if (first < 0) return 0;
  if (!is_high_surrogate(first) && !is_low_surrogate(first)) {
    code_point = static_cast<char32_t>(first);
    return 6;
  }
  const int32_t second = is_high_surrogate(first) && s.size() - i >= 8 && s[i + 6] == '\\' && s[i + 7] == 'u'
                             ? hex_code_unit(s, i + 8)
                             : -1;
  if (second >= 0 && is_low_surrogate(second)) {
    code_point = static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return 12;
  }
  if (lone == LoneSurrogates::kRefuse) return 0;
  code_point = kReplacement;
  return 6;
}

// Past the string whose opening quote is at s[i]; 0 when refused.
size_t skip_string(std::string_view s, size_t i, LoneSurrogates lone) {
  ++i;
  while ((i = next_string_stop(s, i)) < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"') return i + 1;
    if (b < 0x20) return 0;
    size_t n = 0;
    if (b == '\\') {
      char32_t ignored;
      n = read_escape(s, i, ignored, lone);
    } else {
      n = utf8_sequence_length(s, i);
    }
    if (n == 0) return 0;
    i += n;
  }
  return 0;
}

// Whether a number that a double cannot hold exactly is too large for one
// (rather than too small, which reads as zero or a subnormal): its leading
// digit's power of ten, with the exponent, is not negative.
bool magnitude_at_least_one(std::string_view number) {
  size_t i = number.starts_with('-') ? 1 : 0;
  const size_t int_start = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  int64_t lead = 0;
  if (i - int_start > 1 || number[int_start] != '0') {
    lead = static_cast<int64_t>(i - int_start) - 1;
    if (i < number.size() && number[i] == '.') {
      for (++i; i < number.size() && is_digit(number[i]);) ++i;
    }
  } else {
    bool nonzero = false;
    if (i < number.size() && number[i] == '.') {
      for (++i; i < number.size() && is_digit(number[i]); ++i) {
        --lead;
        if (number[i] != '0') {
          nonzero = true;
          for (++i; i < number.size() && is_digit(number[i]);) ++i;
          break;
        }
      }
    }
    if (!nonzero) return false;  // zero
  }
  int64_t exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool negative = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    constexpr int64_t kSaturated = int64_t{1} << 40;  // far past any double's range
    for (; i < number.size() && is_digit(number[i]); ++i) {
      if (exponent < kSaturated) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

// Past the number starting at s[i]; 0 when refused, as nlohmann refuses a
// number whose value as a double is not finite.
size_t skip_number(std::string_view s, size_t i) {
  const size_t start = i;
  if (s[i] == '-') ++i;
  if (i == s.size() || !is_digit(s[i])) return 0;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  bool integer = true;
  if (i < s.size() && s[i] == '.') {
    integer = false;
    ++i;
    if (i == s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integer = false;
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (i == s.size() || !is_digit(s[i])) return 0;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (integer && i - start <= kShortInteger) return i;
  double value;
  const auto [end, ec] = std::from_chars(s.data() + start, s.data() + i, value);
  if (ec == std::errc()) return std::isfinite(value) ? i : 0;
  if (ec == std::errc::result_out_of_range && !magnitude_at_least_one(s.substr(start, i - start))) return i;
  return 0;
}

// Past the literal at s[i]; 0 when it is not one.
size_t skip_literal(std::string_view s, size_t i) {
  for (std::string_view literal : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (s[i] == literal[0]) return s.substr(i, literal.size()) == literal ? i + literal.size() : 0;
  }
  return 0;
}

// The escape the compact writer uses for a code point below 0x20, a quote
// or a backslash, written at `to`; its length.
size_t write_escape(char* to, char32_t c) {
  char second = 0;
  switch (c) {
    case '"': second = '"'; break;
    case '\\': second = '\\'; break;
    case '\b': second = 'b'; break;
    case '\t': second = 't'; break;
    case '\n': second = 'n'; break;
    case '\f': second = 'f'; break;
    case '\r': second = 'r'; break;
    default:
      std::memcpy(to, "\\u00", 4);
      to[4] = kLowerHexDigits[(c >> 4) & 0xF];
      to[5] = kLowerHexDigits[c & 0xF];
      return 6;
  }
  to[0] = '\\';
  to[1] = second;
  return 2;
}

// The code point's UTF-8 bytes at `to`; their number. (At most four: the
// string stays in its inline buffer.)
size_t write_utf8(char* to, char32_t c) {
  std::string bytes;
  append_utf8(bytes, c);
  std::memcpy(to, bytes.data(), bytes.size());
  return bytes.size();
}

}  // namespace

std::optional<std::string_view> scan(std::string_view s, const std::function<void(const RawMember&)>& on_member,
                                     LoneSurrogates lone) {
  if (s.size() >= kMaxInputSize || s.starts_with(kByteOrderMark)) return std::nullopt;
  // Open containers: true for an object.
  std::array<bool, kMaxDepth> objects{};
  size_t depth = 0;
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  // The end of the input for nlohmann: past the last byte, or a NUL byte
  // where a token would start.
  const auto at_end = [&] { return i == s.size() || s[i] == '\0'; };
  skip_space();
  const size_t root_start = i;
  bool root_object = false;
  size_t key_start = 0, key_end = 0, member_start = 0;

  enum class Next { Value, Key, AfterValue };
  Next next = Next::Value;
  while (true) {
    switch (next) {
      case Next::Value: {
        skip_space();
        if (at_end()) return std::nullopt;
        if (depth == 1) member_start = i;
        const char c = s[i];
        if (c == '{' || c == '[') {
          if (depth == kMaxDepth) return std::nullopt;
          if (depth == 0) root_object = c == '{';
          objects[depth++] = c == '{';
          ++i;
          skip_space();
          if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
            ++i;
            --depth;
            next = Next::AfterValue;
          } else {
            next = c == '{' ? Next::Key : Next::Value;
          }
          continue;
        }
        size_t end = 0;
        if (c == '"') {
          end = skip_string(s, i, lone);
        } else if (c == '-' || is_digit(c)) {
          end = skip_number(s, i);
        } else {
          end = skip_literal(s, i);
        }
        if (end == 0) return std::nullopt;
        i = end;
        next = Next::AfterValue;
        continue;
      }
      case Next::Key: {
        if (i == s.size() || s[i] != '"') return std::nullopt;
        const size_t end = skip_string(s, i, lone);
        if (end == 0) return std::nullopt;
        if (depth == 1) {
          key_start = i + 1;
          key_end = end - 1;
        }
        i = end;
        skip_space();
        if (i == s.size() || s[i] != ':') return std::nullopt;
        ++i;
        next = Next::Value;
        continue;
      }
      case Next::AfterValue: {
        if (depth == 0) {
          const size_t root_end = i;
          skip_space();
          if (!at_end()) return std::nullopt;
          return s.substr(root_start, root_end - root_start);
        }
        if (depth == 1 && root_object && on_member) {
          on_member(RawMember{s.substr(key_start, key_end - key_start), s.substr(member_start, i - member_start)});
        }
        skip_space();
        if (i == s.size()) return std::nullopt;
        const bool object = objects[depth - 1];
        if (s[i] == ',') {
          ++i;
          skip_space();
          next = object ? Next::Key : Next::Value;
        } else if (s[i] == (object ? '}' : ']')) {
          ++i;
          --depth;
        } else {
          return std::nullopt;
        }
        continue;
      }
    }
  }
}

std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const size_t slash = raw.find('\\', i);
    out.append(raw.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    char32_t c = 0;
    const size_t n = read_escape(raw, slash, c);
    if (n == 0) {  // not from scan(): kept as it is
      out += '\\';
      i = slash + 1;
      continue;
    }
    append_utf8(out, c);
    i = slash + n;
  }
  return out;
}

size_t compact_in_place(char* text, size_t size) {
  const std::string_view s(text, size);
  size_t w = 0, r = 0;
  // Moves s[r, r + n) to w; nothing to do while no byte was dropped yet.
  const auto keep = [&](size_t n) {
    if (w != r) std::memmove(text + w, text + r, n);
    w += n;
    r += n;
  };
  while (r < size) {
    const char c = text[r];
    if (is_space(c)) {
      ++r;
      continue;
    }
    if (c != '"') {
      keep(1);
      continue;
    }
    keep(1);
    while (true) {
      const size_t stop = next_string_stop(s, r);
      keep(stop - r);
      if (r == size) return w;  // not from scan()
      const char b = text[r];
      if (b == '"') {
        keep(1);
        break;
      }
      if (b != '\\') {  // a multi-byte sequence, already checked
        const size_t n = utf8_sequence_length(s, r);
        keep(n == 0 ? 1 : n);
        continue;
      }
      char32_t code_point = 0;
      const size_t n = read_escape(s, r, code_point);
      if (n == 0) {  // not from scan()
        keep(1);
        continue;
      }
      r += n;
      // The escape's own bytes are gone, and a rewrite is never longer than
      // they were, so the write stays behind the read.
      w += code_point < 0x20 || code_point == '"' || code_point == '\\' ? write_escape(text + w, code_point)
                                                                        : write_utf8(text + w, code_point);
    }
  }
  return w;
}

}  // namespace verdanook::common::json
