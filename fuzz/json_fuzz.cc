// The strict JSON reader must turn any input into a value or an error,
// never a crash, a leak or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_read.h"

namespace json = verdanook::common::json;

namespace {

// Touches every node so the sanitizers see the whole tree.
size_t walk(const json::Value& v, int depth) {
  size_t n = json::describe(v).size();
  if (depth > 64) return n;
  for (const auto& item : v.items()) n += walk(item, depth + 1);
  for (const auto& member : v.members()) n += member.key().size() + walk(member.value(), depth + 1);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(input);
  if (value) {
    volatile size_t sink = walk(*value, 0);
    (void)sink;
  } else {
    (void)value.error().message();
  }
  return 0;
}
