// Journaled apply: puts a reviewed merge into the origin folder.
//
// Proves the origin and the session workspace still capture to the reviewed
// digests, stages the merged tree beside the origin, writes a journal, and
// swaps with no-replace renames so the previous origin survives as a backup.
// A rerun with the same request resumes from whatever stage the disk is in:
//
//   stage                          beside the origin               rerun
//   before the journal             lock (staging removed on fail)  fresh
//   journal, nothing moved         lock, journal, staging          verify all, swap
//   origin moved to backup         ... + backup                    verify, move in
//   replacement in place           ... + new origin                check, complete
//   complete                       lock, journal, empty staging    same receipt
//
// Each rename is followed at once by a sync of the directory it moved into,
// and a rerun syncs the journal's directory before it moves anything or
// repeats a receipt, so no power loss takes back what a run did or printed.
//
// Every name beside the origin is used relative to one descriptor of the
// canonical parent, and on resume the journal's paths must be exactly the
// names this module writes there, so a planted journal cannot move the
// origin elsewhere. Applies of one origin serialize on a flock'd lock file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/store.h"
#include "workspace/error.h"

namespace verdanook::workspace {

// The request and the journal are a few paths and digests; a larger or
// non-regular file is refused before it is read.
inline constexpr uint64_t kMaxApplyFileBytes = uint64_t{1} << 20;

struct ApplyRequest {
  std::string origin;
  std::string workspace;
  core::Digest baseline_digest;
  core::Digest origin_digest;
  core::Digest workspace_digest;
  core::Digest merged_digest;
  std::string journal;
  bool operator==(const ApplyRequest&) const = default;
};

struct Journal {
  std::string origin;  // canonical, absolute
  core::Digest baseline_digest;
  core::Digest origin_digest;
  core::Digest workspace_digest;
  core::Digest merged_digest;
  std::string staging;
  std::string replacement;
  std::string backup;
  bool complete = false;
  bool operator==(const Journal&) const = default;
};

struct Receipt {
  std::string backup;
  core::Digest digest;
};

// Readers: keys in any order, unknown keys ignored, every key required,
// repeats refused. Json errors only.
std::expected<ApplyRequest, common::json::Error> parse_apply_request(std::string_view text);
std::expected<Journal, common::json::Error> parse_journal(std::string_view text);
// Compact JSON in key order; Json error for a path that is not UTF-8.
WorkspaceResult<std::string> journal_json(const Journal& journal);
WorkspaceResult<std::string> receipt_json(const Receipt& receipt);

// Durable replace: a ".tmpXXXXXX" file beside `path`, written and synced,
// renamed over `path`, then the parent directory synced.
WorkspaceResult<void> write_journal(const std::string& path, const Journal& journal);

// Runs or resumes the apply as the table above says. Before anything is
// written (the lock included), a journal whose directory is the origin, the
// session workspace or any folder inside either (by device and inode, so
// links and ".." change nothing) is refused with "Apply journal must lie
// outside the origin and the session workspace".
WorkspaceResult<Receipt> apply(const core::ObjectStore& store, const ApplyRequest& request);

// The request file read (Io; a regular file of at most kMaxApplyFileBytes)
// and parsed (Json).
WorkspaceResult<ApplyRequest> read_apply_request(const std::string& request_path);

// The apply subcommand: applies the request and returns the Receipt record
// {"backup":…,"digest":…}, compact, without a trailing newline; the second
// form reads the request file first.
WorkspaceResult<std::string> run_apply(const core::ObjectStore& store, const ApplyRequest& request);
WorkspaceResult<std::string> run_apply(const core::ObjectStore& store, const std::string& request_path);

}  // namespace verdanook::workspace
