// The shipped window's hooks: the defaults, which change nothing.
#include "apps/desktop/shell/window_hooks.h"

namespace verdanook::desktop::shell {

std::unique_ptr<WindowHooks> make_window_hooks(WindowControl&) { return std::make_unique<WindowHooks>(); }

}  // namespace verdanook::desktop::shell
