#include "apps/desktop/loopback/framework_commands.h"

#include <string>

#include "common/json_parse.h"
#include "common/json_write.h"

namespace verdanook::desktop::loopback {
namespace {

// dialog_open: the chosen folder is VERDANOOK_TEST_DIALOG; unset or empty
// is a cancelled dialog (null).
Reply dialog_open(const Env& env) {
  auto answer = env.get("VERDANOOK_TEST_DIALOG");
  if (!answer || answer->empty()) return {true, "null"};
  std::string json;
  if (!common::json::append_string(json, *answer)) return {true, "null"};
  return {true, json};
}

bool is_web_link(std::string_view url) {
  auto starts_blind = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_blind("http://") || starts_blind("https://");
}

// open_external {url}: http and https only. There is no browser to hand the
// link to here, so an accepted link is only acknowledged.
Reply open_external(std::string_view args_json) {
  bool web = false;
  if (auto args = common::json::parse(args_json.empty() ? std::string_view("null") : args_json)) {
    const common::json::Value* url = args->find_last("url");
    web = url != nullptr && url->type() == common::json::Type::String && is_web_link(url->text());
  }
  // The window's text, and the page's own before it ever asks.
  if (!web) return framework_failure("only http and https links open outside");
  return {true, "null"};
}

}  // namespace

std::optional<Reply> framework_command(const Env& env, std::string_view cmd, std::string_view args_json) {
  if (cmd == "dialog_open") return dialog_open(env);
  if (cmd == "window_start_dragging") return Reply{true, "null"};
  if (cmd == "open_external") return open_external(args_json);
  return std::nullopt;
}

}  // namespace verdanook::desktop::loopback
