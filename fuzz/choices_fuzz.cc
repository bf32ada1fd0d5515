// The choices file as a reviewer (or anyone) may write it, read and applied
// to one fixed review: a deleted-versus-edited file, a binary conflict, a
// text conflict whose merged text may be chosen, a file-versus-directory
// conflict and a plain change. Whatever the input, resolve either fails
// with one of its messages or returns a valid tree once every conflict has
// an answer. The store lives on /dev/shm (merged texts are stored).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/handoff.h"
#include "core/snapshot.h"
#include "core/store.h"
#include "workspace/review.h"

namespace core = verdanook::core;
namespace ws = verdanook::workspace;

namespace {

struct Review {
  std::optional<core::ObjectStore> store;
  core::TreeSnapshot baseline, origin, session;
  core::TreeDigests digests;
  ws::Analysis analysis;
};

core::TreeEntry file(const core::ObjectStore& store, std::string path, std::string_view content) {
  return core::TreeEntry{std::move(path), 0644, core::FileKind{*store.put_bytes(content), content.size()}};
}
core::TreeEntry dir(std::string path) { return core::TreeEntry{std::move(path), 0755, core::DirectoryKind{}}; }

Review* make_review() {
  static char pattern[] = "/dev/shm/verdanook-choices-fuzz-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  auto* r = new Review;
  r->store.emplace(*core::ObjectStore::open(std::string(pattern) + "/store"));
  const core::ObjectStore& s = *r->store;
  r->baseline.entries = {file(s, "bin", std::string("b\0", 2)), file(s, "del", "d\n"), file(s, "fd", "f\n"),
                         file(s, "plain", "p\n"), file(s, "t", "base\n")};
  r->origin.entries = {file(s, "bin", std::string("o\0", 2)),
                       file(s, "del", "D\n"),
                       dir("fd"),
                       file(s, "fd/x", "x\n"),
                       file(s, "plain", "p\n"),
                       file(s, "t", "origin\n")};
  r->session.entries = {file(s, "bin", std::string("s\0", 2)), file(s, "fd", "F\n"), file(s, "plain", "P\n"),
                        file(s, "t", std::string("session\0", 8))};
  auto digests = core::TreeDigests::of(r->baseline, r->origin, r->session);
  if (!digests) std::abort();
  r->digests = *digests;
  auto analysis = ws::analyze(s, r->baseline, r->origin, r->session, r->digests);  // no text merge runs: "t" is binary
  if (!analysis) std::abort();
  r->analysis = std::move(*analysis);
  r->analysis.modes["t"] = 0644;  // as if its texts had merged, so "merged" may be chosen there
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Review* review = make_review();
  auto choices = ws::parse_choices(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!choices) return 0;
  ws::Analysis analysis = review->analysis;
  auto merged = ws::resolve(*review->store, analysis, review->baseline, review->origin, review->session,
                            review->digests, *choices);
  if (!merged) return 0;
  if (merged->has_value() != analysis.ready) std::abort();
  if (*merged && !(*merged)->validate()) std::abort();
  return 0;
}
