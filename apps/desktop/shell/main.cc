// verdanook-desktop: no arguments, no options; the window until the app exits.
#include <string>

#include "apps/desktop/shell/window.h"
#include "common/main_guard.h"

int main() {
  static constexpr std::string_view kPrefix = "Verdanook desktop failed: ";
  return verdanook::common::run_guarded(kPrefix, 1, [] {
    auto run = verdanook::desktop::shell::run_window();
    if (run) return 0;
    verdanook::common::write_escaped_failure(STDERR_FILENO, kPrefix, run.error());
    return 1;
  });
}
