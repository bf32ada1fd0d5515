/*
 * Reads the JSON args of the framework's dialog_open and open_external commands and turns every
 * failure into the framework's argument text. Each reader first goes through parse_args, which
 * treats empty args as {} and requires an object. It then looks up its own key, answering with
 * missing_key's text when the key is absent. Finally it reads the value field by field, stopping
 * at the first fault.
 */
#include "apps/desktop/backend/framework_args.h"

#include "common/json_parse.h"
#include "common/json_read.h"

namespace verdanook::desktop {
namespace json = common::json;

// For example, key "url", command "open_external" and why "boom" give "invalid args `url` for
// command `open_external`: boom".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(why);
  return out;
}

namespace {

// The value of `key` in the message's args object, or the framework's text.
std::expected<json::Document, std::string> parse_args(std::string_view args_json, std::string_view command) {
  // Empty args become {}, so a message without args reports the missing key instead of a parse
  // error.
  if (args_json.empty()) args_json = "{}";
  auto doc = json::parse(args_json);
  if (!doc) return std::unexpected(invalid_args_text("args", command, doc.error().message()));
  // A top level that is not an object, such as "[1]", is reported under the key "args", not under
  // the command's own key.
  if (doc->type() != json::Type::Object) {
    return std::unexpected(invalid_args_text("args", command, json::invalid_type(*doc, "a map").message()));
  }
  return std::move(*doc);
}

// The key is named twice, once in the prefix and again inside the why text, matching the
// framework's wording.
std::unexpected<std::string> missing_key(std::string_view command, std::string_view key) {
  return std::unexpected(
      invalid_args_text(key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
}

}  // namespace

std::expected<DialogOptions, std::string> read_dialog_options(std::string_view args_json) {
  constexpr std::string_view kCommand = "dialog_open";
  auto doc = parse_args(args_json, kCommand);
  if (!doc) return std::unexpected(doc.error());
  const json::Value* options = doc->find_last("options");
  if (options == nullptr) return missing_key(kCommand, "options");
  // Every fault inside options is reported under the key "options", even a bad title.
  auto fail = [&](const json::Error& e) {
    return std::unexpected(invalid_args_text("options", kCommand, e.message()));
  };

  // The final false refuses an array in place of the options object.
  auto record = json::Record::read(*options, "struct OpenDialogOptions",
                                   {"title", "directory", "multiple", "defaultPath"}, false);
  if (!record) return fail(record.error());
  DialogOptions out;
  // title, directory and multiple are required, and a missing one fails with a "missing field"
  // text.
  auto title = json::read_field(*record, "title", json::read_string);
  if (!title) return fail(title.error());
  out.title = std::move(*title);
  auto directory = json::read_field(*record, "directory", json::read_bool);
  if (!directory) return fail(directory.error());
  out.directory = *directory;
  auto multiple = json::read_field(*record, "multiple", json::read_bool);
  if (!multiple) return fail(multiple.error());
  out.multiple = *multiple;
  // An absent defaultPath and a null one both leave default_path empty.
  if (const json::Value* path = record->optional("defaultPath"); path && path->type() != json::Type::Null) {
    auto text = json::read_string(*path);
    if (!text) return fail(text.error());
    out.default_path = std::move(*text);
  }
  return out;
}

std::expected<std::string, std::string> read_external_url(std::string_view args_json) {
  constexpr std::string_view kCommand = "open_external";
  auto doc = parse_args(args_json, kCommand);
  if (!doc) return std::unexpected(doc.error());
  const json::Value* url = doc->find_last("url");
  if (url == nullptr) return missing_key(kCommand, "url");
  auto text = json::read_string(*url);
  if (!text) return std::unexpected(invalid_args_text("url", kCommand, text.error().message()));
  auto lower_prefix = [&](std::string_view prefix) {
    if (text->size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = (*text)[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (!lower_prefix("http://") && !lower_prefix("https://")) {
    // This refusal is plain text, not the invalid_args_text form, because the args themselves were
    // well formed.
    return std::unexpected("only http and https links open outside");
  }
  return std::move(*text);
}

}  // namespace verdanook::desktop
