// What the registry tests share: an app handle that records events, a state
// root with sessions whose CLI is fake_session_cli, and readers of the
// events' payloads.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/backend/app.h"
#include "common/json_parse.h"
#include "common/uuid.h"
#include "core/session_test_support.h"
#include "tests/support/testing.h"

namespace verdanook::desktop::testing {

using namespace std::chrono_literals;
namespace json = common::json;

struct Event {
  std::string name;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

// Records every event; `on_emit` (when set) runs on the emitting thread and
// must not block.
class RecordingApp final : public AppHandle {
 public:
  explicit RecordingApp(std::map<std::string, std::string, std::less<>> env) : env_(std::move(env)) {}
  const Env& env() const override { return env_; }
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    Event e{std::string(event), std::move(payload), std::chrono::steady_clock::now()};
    std::function<void(const Event&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      hook = on_emit;
    }
    changed_.notify_all();
    if (hook) hook(e);
    return {};
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (bounded by kPatience) until `done(events)` holds.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::milliseconds limit = ::verdanook::testing::kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }
  bool wait_for_event(std::string_view name, std::string_view handle) {
    return wait_for([&](const std::vector<Event>& es) {
      for (const auto& e : es) {
        if (e.name == name && e.payload.find(handle) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::function<void(const Event&)> on_emit;

 private:
  MapEnv env_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// One field of an event's payload.
inline std::string field_json(const std::string& payload, std::string_view key) {
  auto doc = json::parse(payload);
  if (!doc) return "";
  const json::Value* v = doc->find_last(key);
  if (v == nullptr) return "";
  switch (v->type()) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return v->boolean() ? "true" : "false";
    case json::Type::Unsigned: return std::to_string(v->unsigned_integer());
    case json::Type::String: return std::string(v->text());
    default: return "?";
  }
}

inline uint64_t sequence_of(const Event& e) { return std::stoull(field_json(e.payload, "sequence")); }

inline std::string bytes_of(const Event& e) {
  auto doc = json::parse(e.payload);
  std::string out;
  if (!doc) return out;
  for (const json::Value& b : doc->find_last("bytes")->items()) out += static_cast<char>(b.unsigned_integer());
  return out;
}

inline std::vector<Event> named(const std::vector<Event>& events, std::string_view name, std::string_view handle) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (e.name == name && e.payload.find(handle) != std::string::npos) out.push_back(e);
  }
  return out;
}

// A state root with sessions; VERDANOOK_CLI is fake_session_cli.
class StateRoot {
 public:
  StateRoot() {
    ::verdanook::testing::make_dirs(dir_.path() + "/state/sessions");
    ::verdanook::testing::write_file(dir_ / "harness", "#!/bin/sh\n", 0755);
    ::verdanook::testing::write_file(dir_ / "guest", "#!/bin/sh\n", 0755);
  }
  std::string root() const { return dir_.path() + "/state"; }
  std::map<std::string, std::string, std::less<>> env() const {
    return {{"VERDANOOK_HOME", root()},
            {"VERDANOOK_CLI", VERDANOOK_FAKE_SESSION_CLI},
            {"VERDANOOK_HARNESS", dir_ / "harness"},
            {"VERDANOOK_GUEST_BRIDGE", dir_ / "guest"}};
  }
  // A new session whose fake CLI follows `scenario` (fake-scenario.json).
  common::Uuid add_session(const std::string& scenario) {
    common::Uuid id = common::Uuid::new_v7();
    std::string dir = session_dir(id);
    ::verdanook::testing::make_dirs(dir, 0700);
    ::verdanook::testing::write_file(
        dir + "/session.json",
        core::session_testing::session_json(id, dir_ / "origin", core::session_testing::active_phase()));
    set_scenario(id, scenario);
    return id;
  }
  void set_scenario(const common::Uuid& id, const std::string& scenario) {
    ::verdanook::testing::write_file(session_dir(id) + "/fake-scenario.json", scenario);
  }
  std::string session_dir(const common::Uuid& id) const { return root() + "/sessions/" + id.canonical(); }
  // The fake's record of how it was started (waits until it is there).
  std::string invocation(const common::Uuid& id) const {
    std::string path = session_dir(id) + "/invocation.json";
    ::verdanook::testing::wait_until([&] { return ::verdanook::testing::exists(path); });
    std::string text;
    ::verdanook::testing::wait_until([&] {
      text = ::verdanook::testing::read_file(path);
      return !text.empty() && text.back() == '\n';
    });
    return text;
  }

 private:
  ::verdanook::testing::TempDir dir_;
};

// True once process `pid` is gone (or a zombie nobody has reaped yet is not
// ours: the registries reap their children before the exit event).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace verdanook::desktop::testing
