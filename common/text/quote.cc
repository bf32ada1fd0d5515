#include "common/text/quote.h"

#include <unicode/uchar.h>

#include "common/hex.h"
#include "common/utf8.h"

namespace verdanook::common {

namespace {

// ASCII that is copied as is; checked before any decoding or ICU lookup.
bool is_plain_ascii(unsigned char b, bool escape_single_quote) {
  // The single quote counts as plain only when it is not being escaped, that is for texts.
  return b >= 0x20 && b <= 0x7E && b != '"' && b != '\\' && !(escape_single_quote && b == '\'');
}

bool needs_unicode_escape(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Combining marks would otherwise attach to the quote or escape before them.
  if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    // The ordinary space stays; any other space separator, such as a no-break space, is escaped.
    case U_SPACE_SEPARATOR: return c != U' ';
    default: return false;
  }
}

void append_unicode_escape(std::string& out, char32_t c) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kLowerHexDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

std::string quote(std::string_view s, bool escape_single_quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && is_plain_ascii(static_cast<unsigned char>(s[run]), escape_single_quote)) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;

    const auto b = static_cast<unsigned char>(s[i]);
    const char* simple = nullptr;
    switch (b) {
      case '"': simple = "\\\""; break;
      case '\\': simple = "\\\\"; break;
      case '\'': simple = "\\'"; break;  // only reached when escaping it
      case '\t': simple = "\\t"; break;
      case '\r': simple = "\\r"; break;
      case '\n': simple = "\\n"; break;
      case '\0': simple = "\\0"; break;
      default: break;
    }
    if (simple) {
      out += simple;
      ++i;
      continue;
    }

    size_t bad = 0;
    // A result of 0 means ill-formed input; the bytes counted in bad are each written as \xNN and
    // then skipped.
    const size_t n = utf8_sequence_length(s, i, &bad);
    if (n == 0) {
      for (size_t k = 0; k < bad; ++k) {
        const auto x = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kUpperHexDigits[x >> 4];
        out += kUpperHexDigits[x & 0xF];
      }
      i += bad;
      continue;
    }
    const char32_t c = decode_utf8(s, i, n);
    if (needs_unicode_escape(c)) {
      append_unicode_escape(out, c);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace

// Ill-formed bytes take the path form (\xNN) in both; only the single quote
// differs.
std::string quote_text(std::string_view text) { return quote(text, false); }

std::string quote_path(std::string_view path) { return quote(path, true); }

}  // namespace verdanook::common
