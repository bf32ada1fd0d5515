// The framework's side of a command: reading the message and its one
// argument, and the texts and envelopes of replies. Kept apart from the
// command table so the readers stand alone (the fuzz targets link them).
#include <utility>

#include "apps/desktop/backend/dispatcher.h"
#include "apps/desktop/backend/framework_args.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/utf8.h"

namespace verdanook::desktop {

namespace json = common::json;

namespace {
// Every command but bootstrap takes its one argument under this key.
constexpr std::string_view kRequestKey = "request";
}  // namespace

std::string_view envelope_head(bool ok) { return ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)"; }

std::string envelope_json(const Reply& reply) {
  const std::string_view head = envelope_head(reply.ok);
  std::string out;
  out.reserve(head.size() + reply.json.size() + kEnvelopeTail.size());
  out.append(head).append(reply.json).append(kEnvelopeTail);
  return out;
}

std::string envelope_json(Reply&& reply) {
  std::string out = std::move(reply.json);
  reply.json.clear();
  out.insert(0, envelope_head(reply.ok));
  out.append(kEnvelopeTail);
  return out;
}

Reply framework_failure(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.string(common::lossy_utf8(text));
  (void)w.finish();  // made UTF-8 above
  return Reply{false, std::move(out)};
}

Reply command_not_found(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return framework_failure(text);
}

std::expected<CommandMessage, std::string> read_command_message(std::string_view json_text) {
  auto fail = [](const json::Error& e) { return std::unexpected("invalid command message: " + e.message()); };
  auto doc = json::parse(json_text);
  if (!doc) return fail(doc.error());
  auto record = json::Record::read(*doc, "struct CommandMessage", {"cmd", "args"}, false);
  if (!record) return fail(record.error());
  auto cmd = json::read_field(*record, "cmd", json::read_string);
  if (!cmd) return fail(cmd.error());
  CommandMessage message{std::move(*cmd), {}};
  if (const json::Value* args = record->optional("args")) {
    json::Writer w(message.args_json);
    w.value(*args);
    (void)w.finish();  // parsed strings are UTF-8
  }
  return message;
}

Reply invalid_args(std::string_view command, std::string_view complaint) {
  return framework_failure(invalid_args_text(kRequestKey, command, complaint));
}

std::expected<RequestArgument, Reply> read_request_argument(std::string_view command, std::string_view args_json) {
  RequestArgument argument;
  if (!args_json.empty()) {
    auto doc = json::parse(args_json);
    if (!doc) return std::unexpected(invalid_args(command, doc.error().message()));
    argument.args = std::move(*doc);
    // Only an object has keys; a repeated key counts as its last value.
    argument.request = argument.args.find_last(kRequestKey);
  }
  if (argument.request == nullptr) {
    std::string complaint = "command ";
    complaint += command;
    complaint += " missing required key ";
    complaint += kRequestKey;
    return std::unexpected(invalid_args(command, complaint));
  }
  return argument;
}

}  // namespace verdanook::desktop
