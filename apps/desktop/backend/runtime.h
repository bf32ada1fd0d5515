// Where the sessions live (the state root) and where the three outside
// executables a session needs are found. Stateless: every call reads the
// environment, the resource directory and the file system again.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/error.h"

namespace verdanook::desktop {

// The state root: VERDANOOK_HOME when set (even empty), else $HOME/.verdanook;
// it must be absolute. Not made canonical, nothing created.
std::expected<std::string, DesktopError> state_root(const Env& env);

enum class RuntimeKind { SessionCli, Harness, GuestBridge };
inline constexpr std::array<RuntimeKind, 3> kRuntimeKinds = {RuntimeKind::SessionCli, RuntimeKind::Harness,
                                                             RuntimeKind::GuestBridge};

enum class RuntimeSource { Environment, Bundle, Sibling };

struct ResolvedBinary {
  std::string path;  // canonical
  RuntimeSource source;
};

struct RuntimePaths {
  std::string session_cli;
  std::string harness;
  std::string guest_bridge;
};

// The canonical path of an acceptable executable, or the failure text.
std::expected<std::string, std::string> validate(std::string_view path);
// One kind: its override variable, else the resource directory's bin/, else
// beside the app executable.
std::expected<ResolvedBinary, DesktopError> resolve(RuntimeKind kind, const AppHandle& app);
// All three in kind order, stopping at the first failure.
std::expected<RuntimePaths, DesktopError> require(const AppHandle& app);
// The runtime report {ready, health, components} as compact JSON; never fails.
std::string inspect_json(const AppHandle& app);

}  // namespace verdanook::desktop
