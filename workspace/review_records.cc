// The review's JSON: the choices file it reads and the analysis it prints.
#include <array>
#include <string_view>

#include "common/json_read.h"
#include "common/json_write.h"
#include "workspace/review.h"

namespace verdanook::workspace {
namespace json = common::json;

std::expected<Choices, json::Error> parse_choices(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->type() != json::Type::Object) return std::unexpected(json::invalid_type(*doc, "a map"));
  static constexpr std::array<std::string_view, 3> kVariants = {"origin", "session", "merged"};
  Choices choices;
  // A repeated path keeps its last value, as a map does.
  for (const json::Member& member : doc->members()) {
    const json::Value& value = member.value();
    auto tag = json::read_tag(value, "choice", kVariants, "internally tagged enum Resolution");
    if (!tag) return std::unexpected(tag.error());
    Resolution resolution;
    if (*tag == 2) {
      auto record = json::Record::read(value, "struct variant Resolution::Merged", {"choice", "text"}, false);
      if (!record) return std::unexpected(record.error());
      auto field = record->required("text");
      if (!field) return std::unexpected(field.error());
      auto merged_text = json::read_string(**field);
      if (!merged_text) return std::unexpected(merged_text.error());
      resolution = {Resolution::Choice::Merged, std::move(*merged_text)};
    } else {
      resolution.choice = *tag == 0 ? Resolution::Choice::Origin : Resolution::Choice::Session;
    }
    choices[std::string(member.key())] = std::move(resolution);
  }
  return choices;
}

namespace {

WorkspaceResult<void> append_key_string(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  if (auto r = json::append_string(out, value); !r) return std::unexpected(WorkspaceError(r.error()));
  return {};
}

}  // namespace

WorkspaceResult<std::string> analysis_json(const Analysis& analysis) {
  auto plan = analysis.plan.to_json();
  if (!plan) return std::unexpected(WorkspaceError(plan.error()));
  // Texts make up most of the record: reserve once rather than grow by
  // each appended text.
  size_t estimate = plan->size() + 64;
  for (const Change& c : analysis.changes) {
    estimate += c.path.size() + 128;
    for (const auto* text : {&c.origin_text, &c.session_text, &c.merged_text}) {
      if (*text) estimate += (*text)->size() + (*text)->size() / 8;
    }
  }
  for (const auto& [path, text] : analysis.automatic) estimate += path.size() + text.size() + text.size() / 8 + 8;
  estimate += analysis.modes.size() * 32;
  std::string out;
  out.reserve(estimate);
  out += "{\"plan\":";
  out += *plan;
  out += ",\"changes\":[";
  bool first = true;
  for (const Change& c : analysis.changes) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    if (auto r = json::append_string(out, c.path); !r) return std::unexpected(WorkspaceError(r.error()));
    if (auto r = append_key_string(out, "kind", c.kind); !r) return std::unexpected(r.error());
    const std::pair<std::string_view, const std::optional<std::string>*> optional_keys[] = {
        {"conflictKind", &c.conflict_kind}, {"originText", &c.origin_text}, {"sessionText", &c.session_text},
        {"mergedText", &c.merged_text},     {"resolution", &c.resolution}};
    for (const auto& [key, value] : optional_keys) {
      if (!*value) continue;
      if (auto r = append_key_string(out, key, **value); !r) return std::unexpected(r.error());
    }
    out += '}';
  }
  out += "],\"ready\":";
  out += analysis.ready ? "true" : "false";
  out += ",\"automatic\":{";
  first = true;
  for (const auto& [path, text] : analysis.automatic) {
    if (!first) out += ',';
    first = false;
    if (auto r = json::append_string(out, path); !r) return std::unexpected(WorkspaceError(r.error()));
    out += ':';
    if (auto r = json::append_string(out, text); !r) return std::unexpected(WorkspaceError(r.error()));
  }
  out += "},\"modes\":{";
  first = true;
  for (const auto& [path, mode] : analysis.modes) {
    if (!first) out += ',';
    first = false;
    if (auto r = json::append_string(out, path); !r) return std::unexpected(WorkspaceError(r.error()));
    out += ':';
    json::append_unsigned(out, mode);
  }
  out += "}}";
  return out;
}

}  // namespace verdanook::workspace
