// What the window says to the page and reads from it, without GTK: the app's
// origin, the shim run before the page's own scripts, the script that hands
// one event to the page, and the arguments of the window's own commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace verdanook::desktop::shell {

// The page is always served from here; nothing else may load in the view.
inline constexpr std::string_view kAppScheme = "verdanook";
inline constexpr std::string_view kAppPage = "verdanook://localhost/index.html";

// True when `uri` belongs to the app's own origin (scheme "verdanook", host
// "localhost", no port or user part).
bool is_app_uri(std::string_view uri);

// Run at document start in the top frame only: the page's event entry point
// exists (dropping events) until the page's transport takes it over.
inline constexpr std::string_view kIpcShim =
    "if (!window.__VERDANOOK_IPC__) window.__VERDANOOK_IPC__ = {};"
    "if (!window.__VERDANOOK_IPC__.deliver) window.__VERDANOOK_IPC__.deliver = () => {};";

// "window.__VERDANOOK_IPC__.deliver(<name>, JSON.parse(<payload>))" with
// both as JSON string literals, so the payload reaches the page as data and
// never as code. Fails when a text is not UTF-8.
std::expected<std::string, std::string> delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace verdanook::desktop::shell
