// The loopback shell's framework commands: what the window framework
// answers in the real app, beside the command table. Tests steer the folder
// dialog through VERDANOOK_TEST_DIALOG; dragging has no window to move; a
// link opens nothing but is checked as the window checks it.
#pragma once

#include <optional>
#include <string_view>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/dispatcher.h"

namespace verdanook::desktop::loopback {

// The answer to `cmd` when it is one of dialog_open, window_start_dragging
// and open_external; nullopt for any other name. Never blocks.
std::optional<Reply> framework_command(const Env& env, std::string_view cmd, std::string_view args_json);

}  // namespace verdanook::desktop::loopback
