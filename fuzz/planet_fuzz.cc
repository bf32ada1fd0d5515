// The planet bridge's two readers of outside text must turn any input into
// a value or an error text, never a crash, a leak or an escaping exception:
// the `request` argument the page sends, and the client's answer on stdout.
// The first byte picks the reader (and, for answers, the exit status). What
// reads must write back as JSON that reads again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/desktop/backend/planet.h"
#include "common/json_parse.h"
#include "common/json_write.h"

namespace json = verdanook::common::json;
using verdanook::common::ExitStatus;
using verdanook::desktop::judge_response;
using verdanook::desktop::read_planet_request;

namespace {

// `text` is one compact JSON value: parsing and writing it again changes nothing.
void check_compact(std::string_view text) {
  auto again = json::parse(text);
  if (!again) std::abort();
  std::string copy;
  json::Writer(copy).value(*again);
  if (copy != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t selector = data[0];
  if ((selector & 1) == 0) {
    auto document = json::parse(input);
    if (!document) return 0;
    auto request = read_planet_request(*document);
    if (!request) {
      (void)request.error().message();
      return 0;
    }
    check_compact(request->body_json);
    return 0;
  }
  ExitStatus status;
  status.exited = (selector & 2) == 0;
  status.code = status.exited ? (selector >> 2) & 1 : 0;
  status.signal = status.exited ? 0 : 9;
  auto answer = judge_response(std::string(input), status);
  if (!answer) {
    if (answer.error().code() != "planet_request") std::abort();
    (void)answer.error().message();
    return 0;
  }
  if (!status.success() || *answer == "null") std::abort();
  check_compact(*answer);
  return 0;
}
