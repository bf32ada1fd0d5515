#include "network/wireguard/session_index.h"

#include <utility>

#include "common/random.h"

namespace verdanook::network::wireguard {
namespace {

// Live indices are at most a few per tunnel and tunnels fewer than 2^24, so
// a random draw almost never collides; the probe after these draws only
// bounds the loop.
constexpr int kRandomDraws = 64;

}  // namespace

std::optional<uint32_t> SessionIndexTable::tunnel_of(uint32_t session_index) const {
  auto it = live_.find(session_index);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

uint32_t SessionIndexTable::reserve(uint32_t tunnel_index) {
  uint32_t candidate = 0;
  for (int draw = 0; draw < kRandomDraws; ++draw) {
    common::fill_random(&candidate, sizeof candidate);
    if (live_.emplace(candidate, tunnel_index).second) return candidate;
  }
  // Fewer than 2^32 indices are live, so walking on finds a free one.
  while (!live_.emplace(++candidate, tunnel_index).second) {
  }
  return candidate;
}

SessionIndex::SessionIndex(std::shared_ptr<SessionIndexTable> table, uint32_t tunnel_index)
    : table_(std::move(table)), value_(table_->reserve(tunnel_index)) {}

SessionIndex::SessionIndex(SessionIndex&& other) noexcept : table_(std::move(other.table_)), value_(other.value_) {}

SessionIndex& SessionIndex::operator=(SessionIndex&& other) noexcept {
  if (this != &other) {
    reset();
    table_ = std::move(other.table_);
    value_ = other.value_;
  }
  return *this;
}

void SessionIndex::reset() {
  if (table_) table_->release(value_);
  table_.reset();
  value_ = 0;
}

}  // namespace verdanook::network::wireguard
