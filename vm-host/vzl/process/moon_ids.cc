#include "vm-host/vzl/process/moon_ids.h"

#include <charconv>
#include <string>

#include "common/file_read.h"

namespace verdanook::vzl::process {
namespace {

// A subordinate id file beyond this is not one a host keeps.
constexpr uint64_t kMaxIdFileBytes = 1 << 20;

std::optional<uint64_t> decimal(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> base_from(const char* path, std::string_view user, uint32_t id) {
  auto text = common::read_regular_file(path, kMaxIdFileBytes);
  if (!text) return std::nullopt;
  return subordinate_base(*text, user, id);
}

}  // namespace

std::optional<uint32_t> subordinate_base(std::string_view text, std::string_view user, uint32_t id) {
  const std::string id_text = std::to_string(id);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view who = line.substr(0, first);
    if (who != user && who != id_text) continue;
    auto base = decimal(line.substr(first + 1, second - first - 1));
    auto count = decimal(line.substr(second + 1));
    if (!base || !count || *count < kMoonIdCount || *base == 0) continue;
    // The last id (2^32 - 1) means "no id" to the kernel.
    if (*base + kMoonIdCount > UINT32_MAX) continue;
    return static_cast<uint32_t>(*base);
  }
  return std::nullopt;
}

MoonIds moon_ids() {
  MoonIds ids;
  auto uid = base_from("/etc/subuid", "root", 0);
  auto gid = base_from("/etc/subgid", "root", 0);
  // Both or neither: half a range from the files and half the default
  // could overlap another user's.
  if (uid && gid) {
    ids.uid = *uid;
    ids.gid = *gid;
  }
  return ids;
}

}  // namespace verdanook::vzl::process
