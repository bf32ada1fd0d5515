// What the backend needs from the window framework, so the same commands run
// in the GTK window, in the loopback test executable and in headless tests.
#pragma once

#include <atomic>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/os_error.h"

namespace verdanook::desktop {

// Reads environment variables. The process never sets any, so reading the
// real environment from several threads is safe.
class Env {
 public:
  virtual ~Env() = default;
  // The variable's value when set (also when empty), nullopt when unset.
  virtual std::optional<std::string> get(std::string_view name) const;
};

// A fixed set of variables, for tests.
class MapEnv final : public Env {
 public:
  explicit MapEnv(std::map<std::string, std::string, std::less<>> vars = {}) : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The application handle. The defaults describe the running process: its
// executable from /proc/self/exe and its resource directory
// "<executable's directory>/../lib/verdanook-desktop" (the counterpart of an
// app bundle's resources folder). Tests override what they need.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const Env& env() const;
  // The running app executable's absolute path.
  virtual std::expected<std::string, common::IoError> executable_path() const;
  // The resource directory, or the reason it cannot be determined.
  virtual std::expected<std::string, std::string> resource_dir() const;
  // Queues one event for the page; `payload_json` is one compact JSON value.
  // Never blocks (callers may hold locks or run on the main thread); fails
  // only once the page is gone.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
  // For an emitter with no other brake (a worker's standard error): blocks
  // while the shell holds as many bytes of events for the page as it takes,
  // so that a page that lags slows the child instead of growing the app.
  // True when there is room; false when there is none and `stop` is set,
  // or the page is gone. Any thread but the one that delivers events (the
  // window's main thread). The default has no bound and never waits.
  virtual bool wait_for_page(const std::atomic<bool>&) { return true; }
};

}  // namespace verdanook::desktop
