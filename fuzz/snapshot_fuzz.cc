// Up to three snapshots in one input, separated by NUL bytes (which no JSON
// text can hold). Each is read and checked; a valid one must survive a
// to_json/from_json round trip unchanged. When all three read, they go
// through the three-way plan and, if that succeeds, a merge that keeps the
// origin at every conflict, whose result must itself be valid. The compact
// fast path and the general reader must agree on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/handoff.h"
#include "core/snapshot.h"

using verdanook::core::ConflictResolution;
using verdanook::core::Disposition;
using verdanook::core::HandoffPlan;
using verdanook::core::TreeSnapshot;

namespace {

constexpr size_t kMaxParts = 3;

std::vector<std::string_view> split(std::string_view input) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < kMaxParts) {
    size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  return parts;
}

// The compact fast path reads only what the general reader reads the same,
// and only texts that are exactly what to_json writes; from_json answers as
// the general reader does, value or message.
void check_readers_agree(std::string_view text) {
  auto general = TreeSnapshot::from_any_json(text);
  auto compact = TreeSnapshot::from_compact_json(text);
  if (compact) {
    if (!general || *compact != *general) std::abort();
    auto written = compact->to_json();
    if (!written || *written != text) std::abort();
  }
  auto read = TreeSnapshot::from_json(text);
  if (read.has_value() != general.has_value()) std::abort();
  if (read ? *read != *general : read.error().message() != general.error().message()) std::abort();
}

std::optional<TreeSnapshot> read_and_check(std::string_view text) {
  check_readers_agree(text);
  auto snapshot = TreeSnapshot::from_json(text);
  if (!snapshot) {
    (void)snapshot.error().message();
    return std::nullopt;
  }
  auto valid = snapshot->validate();
  if (!valid) {
    (void)valid.error().message();
    return snapshot.value();
  }
  // Strings that were read are UTF-8, so writing a valid snapshot cannot fail.
  auto json = snapshot->to_json();
  if (!json) std::abort();
  auto again = TreeSnapshot::from_json(*json);
  if (!again || *again != *snapshot) std::abort();
  auto digest = snapshot->digest();
  if (!digest || *digest != verdanook::core::Digest::of_bytes(*json)) std::abort();
  return snapshot.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::optional<TreeSnapshot>> snapshots;
  for (std::string_view part : split(input)) snapshots.push_back(read_and_check(part));
  if (snapshots.size() != kMaxParts) return 0;
  for (const auto& s : snapshots) {
    if (!s) return 0;
  }

  const TreeSnapshot& baseline = *snapshots[0];
  const TreeSnapshot& origin = *snapshots[1];
  const TreeSnapshot& session = *snapshots[2];
  auto plan = HandoffPlan::build(baseline, origin, session);
  if (!plan) {
    (void)plan.error().message();
    return 0;
  }
  (void)plan->to_json();
  std::map<std::string, ConflictResolution, std::less<>> resolutions;
  for (const auto& p : plan->paths) {
    if (p.disposition == Disposition::Conflict || p.disposition == Disposition::SubtreeConflict) {
      resolutions.emplace(p.path, ConflictResolution::Origin);
    }
  }
  auto merged = plan->merge(baseline, origin, session, resolutions);
  if (merged && !merged->validate()) std::abort();
  return 0;
}
