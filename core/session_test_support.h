// Test support for the session repository and handoff recovery: a state
// root and an origin folder in one temporary directory, and the two JSON
// files an outside handoff writes (session.json and the journal).
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "core/handoff_transaction.h"
#include "tests/support/testing.h"

namespace verdanook::core::session_testing {

// Same id as the record tests; its canonical text names the session directory in Layout.
inline const common::Uuid kSessionId = *common::Uuid::parse("0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70");
// Differs from the 'b' baseline that session_json writes, so the archive digest and the baseline
// never coincide.
inline const std::string kArchive(64, 'c');

inline std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The owner matches the origin_host "host" that session_json writes.
inline std::string active_phase() { return R"({"phase":"active","owner":"host"})"; }
inline std::string archived_phase(const std::string& digest = kArchive) {
  return R"({"phase":"archived","archive":")" + digest + "\"}";
}

// Only the id, origin and phase vary: origin_host "host", a baseline of 64 'b', epoch 1 and
// terminal presentation are fixed, and phase is raw JSON such as the output of active_phase().
inline std::string session_json(const common::Uuid& id, const std::string& origin, const std::string& phase) {
  return R"({"schema_version":1,"id":")" + id.canonical() + R"(","origin_host":"host","origin":)" +
         json_string(origin) + R"(,"baseline":")" + std::string(64, 'b') + R"(","epoch":1,"phase":)" + phase +
         R"(,"presentation":"terminal"})";
}

// Each mode becomes a [path, number] pair, with the number in decimal from std::to_string, so
// {"a", 0750} is written ["a",488].
inline std::string modes_json(const std::vector<DirectoryMode>& modes) {
  std::string out = "[";
  for (size_t i = 0; i < modes.size(); ++i) {
    if (i > 0) out += ",";
    out += "[" + json_string(modes[i].first) + "," + std::to_string(modes[i].second) + "]";
  }
  return out + "]";
}

// Writes every journal key in one fixed order, excluded paths as an array of escaped strings and
// origin_mode in decimal.
inline std::string journal_json(const TransactionRecord& r) {
  std::string excluded = "[";
  for (size_t i = 0; i < r.excluded_paths.size(); ++i) {
    if (i > 0) excluded += ",";
    excluded += json_string(r.excluded_paths[i]);
  }
  excluded += "]";
  return R"({"schema_version":)" + std::to_string(r.schema_version) + R"(,"session_id":")" + r.session_id.canonical() +
         R"(","archive_digest":")" + r.archive_digest.to_hex() + R"(","origin":)" + json_string(r.origin) +
         R"(,"transaction_directory":)" + json_string(r.transaction_directory) + R"(,"replacement":)" +
         json_string(r.replacement) + R"(,"backup":)" + json_string(r.backup) + R"(,"backup_destination":)" +
         json_string(r.backup_destination) + R"(,"origin_mode":)" + std::to_string(r.origin_mode) +
         R"(,"backup_directory_modes":)" + modes_json(r.backup_directory_modes) + R"(,"replacement_directory_modes":)" +
         modes_json(r.replacement_directory_modes) + R"(,"excluded_paths":)" + excluded + "}";
}

using testing::exists;
using testing::mode_of;

// <base>/state is the state root, <base>/work/project the origin.
struct Layout {
  // Defaults to kSessionId, so the journal path and the backup destination match the default
  // session directory.
  explicit Layout(std::string base_dir, common::Uuid session = kSessionId) : base(std::move(base_dir)), id(session) {}

  std::string base;
  common::Uuid id;

  std::string root() const { return base + "/state"; }
  std::string sessions() const { return root() + "/sessions"; }
  std::string session_dir() const { return sessions() + "/" + id.canonical(); }
  std::string journal() const { return session_dir() + "/handoff-transaction.json"; }
  std::string parent() const { return base + "/work"; }
  std::string origin() const { return parent() + "/project"; }
  // The transaction directory sits beside the origin, under the same parent.
  std::string tx() const { return parent() + "/.verdanook-handoff-test"; }
  std::string replacement() const { return tx() + "/replacement"; }
  std::string backup() const { return tx() + "/origin-backup"; }
  // Made unique per session by the canonical id.
  std::string destination() const { return parent() + "/.verdanook-origin-backup-" + id.canonical(); }

  // The journal an outside handoff of this layout writes.
  TransactionRecord record(const std::string& archive = kArchive) const {
    // Schema 1 and origin_mode 0750, which is 488 in the written journal; the directory mode lists
    // and excluded paths are left as constructed.
    TransactionRecord r;
    r.schema_version = 1;
    r.session_id = id;
    // The archive text must be a valid digest, since the parse result is dereferenced without a
    // check.
    r.archive_digest = *Digest::from_str(archive);
    r.origin = origin();
    r.transaction_directory = tx();
    r.replacement = replacement();
    r.backup = backup();
    r.backup_destination = destination();
    r.origin_mode = 0750;
    return r;
  }

  void write_session(const std::string& phase) const {
    // The session directory is created first, because write_file is given only the file path.
    testing::make_dirs(session_dir());
    testing::write_file(session_dir() + "/session.json", session_json(id, origin(), phase));
  }
  void write_journal(const TransactionRecord& r) const { testing::write_file(journal(), journal_json(r)); }
  // Writes the text exactly as given, for journals that journal_json cannot produce.
  void write_journal_text(const std::string& text) const { testing::write_file(journal(), text); }
};

}  // namespace verdanook::core::session_testing
