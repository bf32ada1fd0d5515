// The desktop's command-message and argument readers must turn any input
// into a value or the framework's plain text, never a crash, a leak or an
// escaping exception, and every reply they make must be valid JSON. The
// first byte picks the reader: a whole message {cmd, args?}, or a
// command's "args" payload read for its `request`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/desktop/backend/dispatcher.h"
#include "common/json_parse.h"
#include "common/json_write.h"

using namespace verdanook;

namespace {

void check_reply_json(const desktop::Reply& reply) {
  if (reply.ok) std::abort();
  auto text = common::json::parse(reply.json);
  if (!text || text->type() != common::json::Type::String) std::abort();
  if (!common::json::parse(desktop::envelope_json(reply))) std::abort();
}

void check_argument(std::string_view command, std::string_view args_json) {
  auto argument = desktop::read_request_argument(command, args_json);
  if (!argument) {
    check_reply_json(argument.error());
    return;
  }
  if (argument->request == nullptr) std::abort();
  // The value stays readable where it points after the move out.
  std::string written;
  common::json::Writer w(written);
  w.value(*argument->request);
  if (!w.finish()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    check_argument("terminal_write", input);
    return 0;
  }
  auto message = desktop::read_command_message(input);
  if (!message) {
    check_reply_json(desktop::framework_failure(message.error()));
    return 0;
  }
  check_reply_json(desktop::command_not_found(message->cmd));
  // The passed-on arguments are compact JSON that writes back to itself.
  if (!message->args_json.empty()) {
    auto args = common::json::parse(message->args_json);
    if (!args) std::abort();
    std::string again;
    common::json::Writer w(again);
    w.value(*args);
    if (!w.finish() || again != message->args_json) std::abort();
  }
  check_argument(message->cmd, message->args_json);
  return 0;
}
