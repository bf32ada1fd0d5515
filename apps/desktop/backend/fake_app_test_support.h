// A test application handle: a fixed environment, a made-up executable path
// and resource directory, and a recording event sink.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/desktop/backend/app.h"

namespace verdanook::desktop::testing {

class FakeApp : public AppHandle {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;

  // Both paths succeed by default. A test puts an error into them with set_executable or
  // set_resources to reach the failure branches.
  explicit FakeApp(Vars vars = {}, std::string executable = "/nonexistent/bin/verdanook-desktop",
                   std::string resources = "/nonexistent/lib/verdanook-desktop")
      : env_(std::move(vars)), executable_(std::move(executable)), resources_(std::move(resources)) {}

  const Env& env() const override { return env_; }
  std::expected<std::string, common::IoError> executable_path() const override { return executable_; }
  std::expected<std::string, std::string> resource_dir() const override { return resources_; }

  // emit never fails. Each event is appended under the mutex, so emits from several threads are
  // all recorded, in the order they take the lock.
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    return {};
  }
  // Returns a copy made under the lock, so a test can inspect events while other threads still
  // emit.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The setters take no lock. mutex_ guards only events_.
  void set_env(Vars vars) { env_ = MapEnv(std::move(vars)); }
  void set_executable(std::expected<std::string, common::IoError> executable) { executable_ = std::move(executable); }
  void set_resources(std::expected<std::string, std::string> resources) { resources_ = std::move(resources); }

 private:
  MapEnv env_;
  std::expected<std::string, common::IoError> executable_;
  std::expected<std::string, std::string> resources_;
  // It is mutable so that the const events() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace verdanook::desktop::testing
