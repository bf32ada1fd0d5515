// The arguments of the window framework's own commands (beside the command
// table): the folder dialog and links opened outside. Both shells read them
// here, so the window and the loopback test executable answer alike.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace verdanook::desktop {

// dialog_open {options: {title, directory, multiple, defaultPath?}}.
struct DialogOptions {
  std::string title;
  bool directory = true;
  bool multiple = false;
  std::optional<std::string> default_path;
};
// A failure is the framework's argument text.
std::expected<DialogOptions, std::string> read_dialog_options(std::string_view args_json);

// open_external {url}: the URL when it is http or https; else the text the
// page shows.
std::expected<std::string, std::string> read_external_url(std::string_view args_json);

// The framework's argument failure: "invalid args `{key}` for command `{cmd}`: {why}".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why);

}  // namespace verdanook::desktop
