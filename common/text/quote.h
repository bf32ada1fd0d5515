// The quoted forms in which error messages show texts and paths.
//
// quote_text: between double quotes; `"` as \", `\` as \\, tab, CR, LF and
// NUL as \t \r \n \0; every other non-printable character (general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs except U+0020) and every
// Grapheme_Extend character as \u{hex} (lower-case, no leading zeros). A
// single quote is unchanged. Bytes that are not well-formed UTF-8 are written
// \xNN (upper-case hex), as in quote_path.
//
// quote_path: as quote_text, but a single quote is written \' and every byte
// that is not part of well-formed UTF-8 as \xNN (upper-case hex).
//
// Unicode properties come from ICU. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace verdanook::common {

std::string quote_text(std::string_view text);
std::string quote_path(std::string_view path);

}  // namespace verdanook::common
