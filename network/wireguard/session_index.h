// Our session indices: the numbers the peer puts in the receiver field of
// every response, cookie reply and transport message it sends us.
//
// Each is drawn at random from all 32 bits, unique among the live ones of
// every tunnel that shares the table, so a datagram's receiver index finds
// its tunnel with one lookup, and an index that is not live is refused
// before any work. Random indices give an off-path sender nothing to guess
// from (a guess hits one of n live indices in 2^32), and reveal neither
// tunnel order nor how many handshakes ran.
//
// An index is live while a SessionIndex handle holds it: the pending
// initiation's, and that of each of a tunnel's sessions (previous, current,
// next). Dropping the handle frees it. Tunnels that one dispatcher serves
// share one table, and keep it alive through their handles; the tunnel
// index each entry names is the router's own number for the tunnel (below
// 2^24), not part of the session index. Not thread-safe: one routing task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace verdanook::network::wireguard {

class SessionIndexTable {
 public:
  // The tunnel a live session index belongs to; nullopt when none is live.
  std::optional<uint32_t> tunnel_of(uint32_t session_index) const;
  size_t live() const { return live_.size(); }

 private:
  friend class SessionIndex;
  uint32_t reserve(uint32_t tunnel_index);
  void release(uint32_t session_index) { live_.erase(session_index); }

  std::unordered_map<uint32_t, uint32_t> live_;  // session index -> tunnel index
};

// One live session index; frees it when destroyed or reset. Move-only.
class SessionIndex {
 public:
  SessionIndex() = default;
  // A fresh random index, unique in `table`, for the tunnel `tunnel_index`.
  SessionIndex(std::shared_ptr<SessionIndexTable> table, uint32_t tunnel_index);
  SessionIndex(SessionIndex&& other) noexcept;
  SessionIndex& operator=(SessionIndex&& other) noexcept;
  SessionIndex(const SessionIndex&) = delete;
  SessionIndex& operator=(const SessionIndex&) = delete;
  ~SessionIndex() { reset(); }

  explicit operator bool() const { return table_ != nullptr; }
  uint32_t value() const { return value_; }
  void reset();

 private:
  std::shared_ptr<SessionIndexTable> table_;
  uint32_t value_ = 0;
};

}  // namespace verdanook::network::wireguard
