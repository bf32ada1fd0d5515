// The review's JSON: the choices file it reads and the analysis it prints.
#include <array>
#include <string_view>

#include "common/json_read.h"
#include "common/json_write.h"
#include "workspace/review.h"

namespace verdanook::workspace {
namespace json = common::json;

// Parses the whole text first, so a syntax error is reported before any record is looked at, then
// requires the top level to be an object. Each member's "choice" tag is matched against the three
// variants in kChoices. Only a Merged record is read a second time, for its "text". For example,
// {"a":{"choice":"origin"},"a":{"choice":"session"}} yields a single entry for "a", with Session.
std::expected<Choices, json::Error> parse_choices(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->type() != json::Type::Object) return std::unexpected(json::invalid_type(*doc, "a map"));
  using Choice = Resolution::Choice;
  static constexpr std::array<json::Variant<Choice>, 3> kChoices{
      {{"origin", Choice::Origin}, {"session", Choice::Session}, {"merged", Choice::Merged}}};
  Choices choices;
  // A repeated path keeps its last value, as a map does.
  for (const json::Member& member : doc->members()) {
    const json::Value& value = member.value();
    auto choice = json::read_tag(value, "choice", kChoices, "internally tagged enum Resolution");
    if (!choice) return std::unexpected(choice.error());
    // Origin and Session keep an empty text, and no other key of their records is read here.
    Resolution resolution{*choice, {}};
    if (*choice == Choice::Merged) {
      // The Merged record is read with "choice" and "text" as its fields, and a missing or
      // non-string "text" ends the whole parse with that error.
      auto record = json::Record::read(value, "struct variant Resolution::Merged", {"choice", "text"}, false);
      if (!record) return std::unexpected(record.error());
      auto field = record->required("text");
      if (!field) return std::unexpected(field.error());
      auto merged_text = json::read_string(**field);
      if (!merged_text) return std::unexpected(merged_text.error());
      resolution.text = std::move(*merged_text);
    }
    choices[std::string(member.key())] = std::move(resolution);
  }
  return choices;
}

// Builds the plan's JSON first, because it can fail and nothing has been written to `out` yet.
// Then it reserves an estimate and writes the record through one Writer. finish() reports any
// failure of the writing, such as a key that is not valid UTF-8.
WorkspaceResult<void> append_analysis_json(std::string& out, const Analysis& analysis) {
  auto plan = analysis.plan.to_json();
  if (!plan) return std::unexpected(WorkspaceError(plan.error()));
  // Texts make up most of the record: reserve once rather than grow by
  // each appended text.
  size_t estimate = plan->size() + 64;
  for (const Change& c : analysis.changes) {
    estimate += c.path.size() + 128;
    for (const auto* text : {&c.origin_text, &c.session_text, &c.merged_text}) {
      // One eighth more than each text's length allows room for escapes. An 800-byte text reserves
      // 900 bytes.
      if (*text) estimate += (*text)->size() + (*text)->size() / 8;
    }
  }
  for (const auto& [path, text] : analysis.automatic) estimate += path.size() + text.size() + text.size() / 8 + 8;
  estimate += analysis.modes.size() * 32;
  out.reserve(out.size() + estimate);
  json::Writer w(out);
  w.begin_object().key("plan").raw(*plan).key("changes").begin_array();
  for (const Change& c : analysis.changes) {
    w.begin_object().key("path").string(c.path).key("kind").string(c.kind);
    // This table fixes the order of the optional keys as conflictKind, originText, sessionText,
    // mergedText, resolution, and an absent value writes no key at all.
    const std::pair<std::string_view, const std::optional<std::string>*> optional_keys[] = {
        {"conflictKind", &c.conflict_kind},
        {"originText", &c.origin_text},
        {"sessionText", &c.session_text},
        {"mergedText", &c.merged_text},
        {"resolution", &c.resolution}};
    for (const auto& [key, value] : optional_keys) {
      if (*value) w.key(key).string(**value);
    }
    w.end_object();
  }
  w.end_array().key("ready").boolean(analysis.ready).key("automatic").begin_object();
  for (const auto& [path, text] : analysis.automatic) w.key(path).string(text);
  w.end_object().key("modes").begin_object();
  for (const auto& [path, mode] : analysis.modes) w.key(path).unsigned_integer(mode);
  w.end_object().end_object();
  if (auto r = w.finish(); !r) return std::unexpected(WorkspaceError(std::move(r.error())));
  return {};
}

// Starts from an empty string, so on failure nothing partial escapes to the caller.
WorkspaceResult<std::string> analysis_json(const Analysis& analysis) {
  std::string out;
  if (auto r = append_analysis_json(out, analysis); !r) return std::unexpected(std::move(r).error());
  return out;
}

}  // namespace verdanook::workspace
