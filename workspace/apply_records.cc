// The apply request and journal as JSON, and the receipt.
#include <string_view>

#include "common/fs_sys.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "workspace/apply.h"

namespace verdanook::workspace {
namespace json = common::json;

namespace {

// Reads a required string field as a path; a missing field, a non-string value or a string holding
// a NUL each fail with a Json error, and the NUL error points at the value itself.
json::Result<std::string> read_path(const json::Record& record, std::string_view field) {
  auto value = record.required(field);
  if (!value) return std::unexpected(value.error());
  auto text = json::read_string(**value);
  if (!text) return std::unexpected(text.error());
  // A NUL would silently cut the path short in every system call.
  if (common::has_nul(*text)) return std::unexpected(json::invalid_value(**value, "a path without NUL"));
  return text;
}

// Delegates to the shared field reader with core::read_digest, so a string that is not a valid
// digest fails with that reader's error, such as "invalid SHA-256 digest".
json::Result<core::Digest> read_digest(const json::Record& record, std::string_view field) {
  return json::read_field(record, field, core::read_digest);
}

}  // namespace

// Fields are checked in a fixed order (origin, workspace, the four digests, then journal), and the
// first bad one returns its error, so a request with several bad fields reports only the earliest
// in this order, not in text order.
std::expected<ApplyRequest, json::Error> parse_apply_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  // The key list names every field the struct needs; per the header contract, unknown keys are
  // ignored and repeated keys refused.
  auto record = json::Record::read(
      *doc, "struct ApplyRequest",
      {"origin", "workspace", "baseline_digest", "origin_digest", "workspace_digest", "merged_digest", "journal"},
      false);
  if (!record) return std::unexpected(record.error());
  ApplyRequest request;
  // Each pair binds a key to a pointer into `request`, so one loop fills both path members; a new
  // path field needs only another pair here.
  for (auto [field, target] : {std::pair{"origin", &request.origin}, {"workspace", &request.workspace}}) {
    auto path = read_path(*record, field);
    if (!path) return std::unexpected(path.error());
    *target = std::move(*path);
  }
  for (auto [field, target] : {std::pair{"baseline_digest", &request.baseline_digest},
                               {"origin_digest", &request.origin_digest},
                               {"workspace_digest", &request.workspace_digest},
                               {"merged_digest", &request.merged_digest}}) {
    auto digest = read_digest(*record, field);
    if (!digest) return std::unexpected(digest.error());
    *target = *digest;
  }
  // The journal path gets the same NUL check as the tree paths, because apply opens and renames
  // it.
  auto journal = read_path(*record, "journal");
  if (!journal) return std::unexpected(journal.error());
  request.journal = std::move(*journal);
  return request;
}

// Mirrors parse_apply_request: the four paths first, then the digests, then the flag.
std::expected<Journal, json::Error> parse_journal(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto record = json::Record::read(*doc, "struct Journal",
                                   {"origin", "baseline_digest", "origin_digest", "workspace_digest", "merged_digest",
                                    "staging", "replacement", "backup", "complete"},
                                   false);
  if (!record) return std::unexpected(record.error());
  Journal journal;
  for (auto [field, target] : {std::pair{"origin", &journal.origin},
                               {"staging", &journal.staging},
                               {"replacement", &journal.replacement},
                               {"backup", &journal.backup}}) {
    auto path = read_path(*record, field);
    if (!path) return std::unexpected(path.error());
    *target = std::move(*path);
  }
  for (auto [field, target] : {std::pair{"baseline_digest", &journal.baseline_digest},
                               {"origin_digest", &journal.origin_digest},
                               {"workspace_digest", &journal.workspace_digest},
                               {"merged_digest", &journal.merged_digest}}) {
    auto digest = read_digest(*record, field);
    if (!digest) return std::unexpected(digest.error());
    *target = *digest;
  }
  // `complete` must be a JSON boolean; a string or number is refused rather than read as true or
  // false.
  auto complete = record->required("complete");
  if (!complete) return std::unexpected(complete.error());
  auto flag = json::read_bool(**complete);
  if (!flag) return std::unexpected(flag.error());
  journal.complete = *flag;
  return journal;
}

// Keys are written in Journal member order, so parse_journal of this output compares equal to the
// input, as the round-trip test checks.
WorkspaceResult<std::string> journal_json(const Journal& journal) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("origin").string(journal.origin);
  w.key("baseline_digest").string(journal.baseline_digest.to_hex());
  w.key("origin_digest").string(journal.origin_digest.to_hex());
  w.key("workspace_digest").string(journal.workspace_digest.to_hex());
  w.key("merged_digest").string(journal.merged_digest.to_hex());
  w.key("staging").string(journal.staging).key("replacement").string(journal.replacement);
  w.key("backup").string(journal.backup).key("complete").boolean(journal.complete).end_object();
  // Writer errors such as a path that is not UTF-8 are checked only here, and `out` is returned
  // only when finish succeeds.
  if (auto r = w.finish(); !r) return std::unexpected(WorkspaceError(std::move(r.error())));
  return out;
}

// The record run_apply prints: the backup path and the merged digest in hex.
WorkspaceResult<std::string> receipt_json(const Receipt& receipt) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("backup").string(receipt.backup).key("digest").string(receipt.digest.to_hex()).end_object();
  if (auto r = w.finish(); !r) return std::unexpected(WorkspaceError(std::move(r.error())));
  return out;
}

}  // namespace verdanook::workspace
