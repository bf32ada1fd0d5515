// The bookkeeping both registries share: one mutex over the session → handle
// and handle → entry maps, emulated poisoning (an exception escaping a
// critical section makes every later operation fail with terminal_registry),
// the stale-entry check of open, close, and shutdown_all.
//
// Entry must offer:
//   const common::Uuid& session() const;
//   bool probe();                                   // the worker still receives
//   std::expected<void, DesktopError> stop();       // joins the worker
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "apps/desktop/backend/error.h"
#include "apps/desktop/backend/session_launch.h"
#include "common/uuid.h"

namespace verdanook::desktop {

// An entry's worker thread and stop flag. stop() sets the flag, offers the
// close message, and joins the thread the first time; a thread that ended
// abnormally fails it with terminal_setup `panic_text`.
class EntryWorker {
 public:
  EntryWorker(std::shared_ptr<std::atomic<bool>> stop, std::thread worker, PanicFlag panicked, const char* panic_text)
      : stop_(std::move(stop)), worker_(std::move(worker)), panicked_(std::move(panicked)), panic_text_(panic_text) {}

  template <class SendClose>
  std::expected<void, DesktopError> stop(SendClose send_close) {
    stop_->store(true);
    send_close();
    if (!worker_.joinable()) return {};
    worker_.join();
    if (panicked_->load()) return std::unexpected(DesktopError::terminal_setup(panic_text_));
    return {};
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread worker_;
  PanicFlag panicked_;
  const char* panic_text_;
};

template <class Entry>
class RegistryCore {
 public:
  using Spawn = std::function<std::expected<std::unique_ptr<Entry>, DesktopError>(const common::Uuid& handle)>;

  // Under the lock: drops a stale entry of `session` (its worker no longer
  // receives), refuses a session that still has one, makes a handle and
  // spawns. The stale entry's stop joins a worker that has already ended.
  std::expected<common::Uuid, DesktopError> open(const common::Uuid& session, const Spawn& spawn) {
    return locked([&]() -> std::expected<common::Uuid, DesktopError> {
      if (auto it = sessions_.find(session); it != sessions_.end()) {
        auto entry = entries_.find(it->second);
        if (entry != entries_.end() && !entry->second->probe()) {
          std::unique_ptr<Entry> stale = std::move(entry->second);
          entries_.erase(entry);
          sessions_.erase(it);
          if (auto r = stale->stop(); !r) return std::unexpected(r.error());
        }
      }
      if (sessions_.contains(session)) return std::unexpected(DesktopError::session_already_open(session.canonical()));
      const common::Uuid handle = common::Uuid::new_v7();
      auto entry = spawn(handle);
      if (!entry) return std::unexpected(entry.error());
      sessions_.emplace(session, handle);
      entries_.emplace(handle, std::move(*entry));
      return handle;
    });
  }

  // Runs `f(entry)` under the lock; terminal_not_found without an entry.
  template <class F>
  std::expected<void, DesktopError> with_entry(const common::Uuid& handle, F f) {
    return locked([&]() -> std::expected<void, DesktopError> {
      auto it = entries_.find(handle);
      if (it == entries_.end()) return std::unexpected(DesktopError::terminal_not_found());
      return f(*it->second);
    });
  }

  // Removes the entry under the lock, then stops it outside.
  std::expected<void, DesktopError> close(const common::Uuid& handle) {
    auto taken = locked([&]() -> std::expected<std::unique_ptr<Entry>, DesktopError> {
      auto it = entries_.find(handle);
      if (it == entries_.end()) return std::unexpected(DesktopError::terminal_not_found());
      std::unique_ptr<Entry> entry = std::move(it->second);
      entries_.erase(it);
      sessions_.erase(entry->session());
      return entry;
    });
    if (!taken) return std::unexpected(taken.error());
    return (*taken)->stop();
  }

  // Takes every entry out under the lock and stops them outside it, all at
  // once (each may wait out a grace period), keeping the first failure in
  // handle order.
  std::expected<void, DesktopError> shutdown_all() {
    auto taken = locked([&]() -> std::expected<std::vector<std::unique_ptr<Entry>>, DesktopError> {
      sessions_.clear();
      std::vector<std::unique_ptr<Entry>> all;
      for (auto& [handle, entry] : entries_) all.push_back(std::move(entry));
      entries_.clear();
      return all;
    });
    if (!taken) return std::unexpected(taken.error());
    std::vector<std::expected<void, DesktopError>> results(taken->size());
    std::vector<std::thread> stoppers;
    for (size_t i = 0; i < taken->size(); ++i) {
      try {
        stoppers.emplace_back([&, i] { results[i] = (*taken)[i]->stop(); });
      } catch (const std::system_error&) {
        results[i] = (*taken)[i]->stop();  // no thread to spare: stop it here
      }
    }
    for (auto& t : stoppers) t.join();
    taken->clear();
    for (auto& r : results) {
      if (!r) return r;
    }
    return {};
  }

  // The registry lock around `f`, or terminal_registry once poisoned.
  template <class F>
  auto locked(F&& f) -> decltype(f()) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(DesktopError::terminal_registry());
    try {
      return f();
    } catch (...) {
      poisoned_ = true;
      return std::unexpected(DesktopError::terminal_registry());
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::map<common::Uuid, common::Uuid> sessions_;
  std::map<common::Uuid, std::unique_ptr<Entry>> entries_;
};

}  // namespace verdanook::desktop
