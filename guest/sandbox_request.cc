#include "guest/sandbox_request.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/utf8.h"
#include "guest/limits.h"

namespace verdanook::guest::sandbox {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the last character of s[0..end) (s is valid UTF-8).
size_t previous_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view request_window(std::string_view received) {
  received = received.substr(0, kRequestLimit);
  auto lf = received.find('\n');
  return lf == std::string_view::npos ? received : received.substr(0, lf + 1);
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = common::utf8_sequence_length(text, begin);
    if (len == 0 || !is_white_space(common::decode_utf8(text, begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = previous_start(text, end);
    if (!is_white_space(common::decode_utf8(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::expected<Operation, common::IoError> decode_request(std::string_view window) {
  if (!common::is_valid_utf8(window)) return std::unexpected(common::IoError::own(std::string(kInvalidUtf8Text)));
  std::string_view word = trim_white_space(window);
  if (word == "start") return Operation::Start;
  if (word == "stop") return Operation::Stop;
  if (word == "status") return Operation::Status;
  return Operation::Unknown;
}

std::string status_reply(std::string_view diagnostic_bytes, bool running) {
  nlohmann::ordered_json reply;
  reply["diagnostic"] = common::lossy_utf8(diagnostic_bytes);
  reply["running"] = running;
  // The text is valid UTF-8 already; replacing is only a guard against a throw.
  std::string text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Line separators some splitters break on, escaped so the reply stays one
  // line for every reader. (UTF-8 never has these bytes inside another
  // character, so only whole characters match.)
  static constexpr std::pair<std::string_view, std::string_view> kLineBreaks[] = {
      {"\xC2\x85", "\\u0085"}, {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"}};
  for (const auto& [raw, escaped] : kLineBreaks) {
    for (size_t at = text.find(raw); at != std::string::npos; at = text.find(raw, at + escaped.size()))
      text.replace(at, raw.size(), escaped);
  }
  return text + "\n";
}

}  // namespace verdanook::guest::sandbox
