// The sandbox supervisor's request path on arbitrary client bytes: the
// 32-byte window up to the first line feed, the UTF-8 check, the trim and
// the dispatch, and the status reply built from arbitrary diagnostic bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "guest/sandbox_request.h"

using namespace verdanook::guest::sandbox;

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view received(reinterpret_cast<const char*>(data), size);
  std::string_view window = request_window(received);
  if (window.size() > 32 || !received.starts_with(window)) std::abort();
  auto lf = window.find('\n');
  if (lf != std::string_view::npos && lf + 1 != window.size()) std::abort();
  if (lf == std::string_view::npos && window.size() != std::min<size_t>(received.size(), 32)) std::abort();

  auto operation = decode_request(window);
  if (operation.has_value() != verdanook::common::is_valid_utf8(window)) std::abort();
  if (operation) {
    std::string_view word = trim_white_space(window);
    if (trim_white_space(word) != word) std::abort();  // idempotent
    // On ASCII input the trim is the plain one.
    bool ascii = true;
    for (char c : window) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      std::string_view plain = window;
      while (!plain.empty() && ascii_space(plain.front())) plain.remove_prefix(1);
      while (!plain.empty() && ascii_space(plain.back())) plain.remove_suffix(1);
      if (plain != word) std::abort();
    }
    Operation expected = word == "start"    ? Operation::Start
                         : word == "stop"   ? Operation::Stop
                         : word == "status" ? Operation::Status
                                            : Operation::Unknown;
    if (*operation != expected) std::abort();
  }

  // Any diagnostic bytes make a reply that parses back to their lossy text.
  std::string reply = status_reply(received, size % 2 == 0);
  if (reply.back() != '\n') std::abort();
  auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_discarded() || parsed.size() != 2) std::abort();
  if (parsed["diagnostic"] != verdanook::common::lossy_utf8(received)) std::abort();
  if (parsed["running"] != (size % 2 == 0)) std::abort();
  return 0;
}
