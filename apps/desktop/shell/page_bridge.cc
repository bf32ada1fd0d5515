/*
 * Checks and builds the texts the window exchanges with the page: a prefix test for the app
 * origin, a length and character test for command ids, and a delivery call whose event name and
 * payload are each written as JSON string literals, so the page parses the payload instead of
 * running it.
 */
#include "apps/desktop/shell/page_bridge.h"

#include "common/json_parse.h"
#include "common/json_write.h"

namespace verdanook::desktop::shell {
namespace json = common::json;

namespace {

constexpr std::string_view kAppOriginSlash = "verdanook://localhost/";

}  // namespace

// The slash after the host makes a longer host name, a port or a bare origin with no path fail.
bool is_app_uri(std::string_view uri) { return uri.starts_with(kAppOriginSlash); }

bool is_command_id(std::string_view id) {
  // The check goes byte by byte, so any byte outside ASCII letters, digits, '_' and '-' fails.
  if (id.empty() || id.size() > kMaxCommandIdBytes) return false;
  for (char c : id) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!word) return false;
  }
  return true;
}

std::expected<std::string, std::string> delivery_script(std::string_view event, std::string_view payload_json) {
  std::string out = "window.__VERDANOOK_IPC__.deliver(";
  if (auto r = json::append_string(out, event); !r) return std::unexpected("event name: " + r.error().message());
  out += ", JSON.parse(";
  // The payload is quoted as one string, and JSON.parse on the page turns it back into the value.
  if (auto r = json::append_string(out, payload_json); !r)
    return std::unexpected("event payload: " + r.error().message());
  out += "))";
  return out;
}

}  // namespace verdanook::desktop::shell
