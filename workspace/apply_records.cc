// The apply request and journal as JSON, and the receipt.
#include <string_view>

#include "common/fs_sys.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "workspace/apply.h"

namespace verdanook::workspace {
namespace json = common::json;

namespace {

json::Result<std::string> read_path(const json::Record& record, std::string_view field) {
  auto value = record.required(field);
  if (!value) return std::unexpected(value.error());
  auto text = json::read_string(**value);
  if (!text) return std::unexpected(text.error());
  // A NUL would silently cut the path short in every system call.
  if (common::has_nul(*text)) return std::unexpected(json::invalid_value(**value, "a path without NUL"));
  return text;
}

json::Result<core::Digest> read_digest(const json::Record& record, std::string_view field) {
  return json::read_field(record, field, core::read_digest);
}

void append_field(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

WorkspaceResult<void> append_path(std::string& out, std::string_view key, std::string_view value) {
  append_field(out, key);
  if (auto r = json::append_string(out, value); !r) return std::unexpected(WorkspaceError(r.error()));
  return {};
}

void append_digest(std::string& out, std::string_view key, const core::Digest& digest) {
  append_field(out, key);
  out += '"';
  out += digest.to_hex();
  out += '"';
}

}  // namespace

std::expected<ApplyRequest, json::Error> parse_apply_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto record = json::Record::read(*doc, "struct ApplyRequest",
                                   {"origin", "workspace", "baseline_digest", "origin_digest", "workspace_digest",
                                    "merged_digest", "journal"},
                                   false);
  if (!record) return std::unexpected(record.error());
  ApplyRequest request;
  for (auto [field, target] : {std::pair{"origin", &request.origin}, {"workspace", &request.workspace}}) {
    auto path = read_path(*record, field);
    if (!path) return std::unexpected(path.error());
    *target = std::move(*path);
  }
  for (auto [field, target] :
       {std::pair{"baseline_digest", &request.baseline_digest}, {"origin_digest", &request.origin_digest},
        {"workspace_digest", &request.workspace_digest}, {"merged_digest", &request.merged_digest}}) {
    auto digest = read_digest(*record, field);
    if (!digest) return std::unexpected(digest.error());
    *target = *digest;
  }
  auto journal = read_path(*record, "journal");
  if (!journal) return std::unexpected(journal.error());
  request.journal = std::move(*journal);
  return request;
}

std::expected<Journal, json::Error> parse_journal(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto record = json::Record::read(*doc, "struct Journal",
                                   {"origin", "baseline_digest", "origin_digest", "workspace_digest", "merged_digest",
                                    "staging", "replacement", "backup", "complete"},
                                   false);
  if (!record) return std::unexpected(record.error());
  Journal journal;
  for (auto [field, target] : {std::pair{"origin", &journal.origin}, {"staging", &journal.staging},
                               {"replacement", &journal.replacement}, {"backup", &journal.backup}}) {
    auto path = read_path(*record, field);
    if (!path) return std::unexpected(path.error());
    *target = std::move(*path);
  }
  for (auto [field, target] :
       {std::pair{"baseline_digest", &journal.baseline_digest}, {"origin_digest", &journal.origin_digest},
        {"workspace_digest", &journal.workspace_digest}, {"merged_digest", &journal.merged_digest}}) {
    auto digest = read_digest(*record, field);
    if (!digest) return std::unexpected(digest.error());
    *target = *digest;
  }
  auto complete = record->required("complete");
  if (!complete) return std::unexpected(complete.error());
  auto flag = json::read_bool(**complete);
  if (!flag) return std::unexpected(flag.error());
  journal.complete = *flag;
  return journal;
}

WorkspaceResult<std::string> journal_json(const Journal& journal) {
  std::string out = "{";
  if (auto r = append_path(out, "origin", journal.origin); !r) return std::unexpected(r.error());
  append_digest(out, "baseline_digest", journal.baseline_digest);
  append_digest(out, "origin_digest", journal.origin_digest);
  append_digest(out, "workspace_digest", journal.workspace_digest);
  append_digest(out, "merged_digest", journal.merged_digest);
  if (auto r = append_path(out, "staging", journal.staging); !r) return std::unexpected(r.error());
  if (auto r = append_path(out, "replacement", journal.replacement); !r) return std::unexpected(r.error());
  if (auto r = append_path(out, "backup", journal.backup); !r) return std::unexpected(r.error());
  append_field(out, "complete");
  out += journal.complete ? "true" : "false";
  out += '}';
  return out;
}

WorkspaceResult<std::string> receipt_json(const Receipt& receipt) {
  std::string out = "{";
  if (auto r = append_path(out, "backup", receipt.backup); !r) return std::unexpected(r.error());
  append_digest(out, "digest", receipt.digest);
  out += '}';
  return out;
}

}  // namespace verdanook::workspace
