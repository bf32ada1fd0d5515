// The window `verdanook-desktop`: GTK 3 and WebKitGTK 4.1 showing the
// compiled-in page from the "verdanook" scheme, the page's commands through
// the bridge of page_bridge.h (a script message handler that only the top
// frame's own page reaches), answers and events handed back as the arguments
// of fixed functions in the page.
#pragma once

#include <expected>
#include <string>

namespace verdanook::desktop::shell {

// Builds the window and runs the main loop until the app exits (window
// closed, SIGTERM, SIGINT or SIGHUP). Fails only while building, e.g.
// "cannot open display".
std::expected<void, std::string> run_window();

}  // namespace verdanook::desktop::shell
