// Micro-benchmarks of the core library's in-memory hot paths: hashing,
// snapshot checking and serialising, and the three-way plan and merge on
// trees of about 100,000 entries. Run by hand:
//   build/<dir>/bench/verdanook-core-bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/digest.h"
#include "core/handoff.h"
#include "core/snapshot.h"

namespace {

using namespace verdanook::core;
using verdanook::common::Sha256;

// 100 top folders x 20 subfolders x (48 files + 1 link) + folders = 100,100.
constexpr int kTopDirs = 100;
constexpr int kSubDirs = 20;
constexpr int kFilesPerDir = 48;

// Left-pads `n` with zeros to `width` digits, so numbered("d", 7, 3) gives "d007". The min keeps
// the pad count at zero when `n` already has more digits than `width`, so 1234 at width 3 stays
// "1234".
std::string numbered(const char* prefix, int n, int width) {
  std::string digits = std::to_string(n);
  return prefix + std::string(width - std::min<int>(width, digits.size()), '0') + digits;
}

// The length comes from the first two bytes of the digest of path and salt, so it is fixed for a
// given pair: bytes 2 and 5 give 2 * 97 + 5 = 199. Equal path and salt give equal entries, which
// is how the "both" salt makes origin and session agree.
TreeEntry file_entry(std::string path, std::string_view salt) {
  auto digest = Digest::of_bytes(path + "\n" + std::string(salt));
  uint64_t length = digest.bytes()[0] * 97u + digest.bytes()[1];
  return TreeEntry{std::move(path), 0644, FileKind{digest, length}};
}

// Entries are pushed folder by folder and then sorted by plain string order. Later code reaches
// entries by position, so that order must not vary between calls.
TreeSnapshot synthetic_snapshot() {
  TreeSnapshot s;
  for (int t = 0; t < kTopDirs; ++t) {
    std::string top = numbered("d", t, 3);
    s.entries.push_back(TreeEntry{top, 0755, DirectoryKind{}});
    for (int d = 0; d < kSubDirs; ++d) {
      std::string sub = top + "/" + numbered("s", d, 2);
      s.entries.push_back(TreeEntry{sub, 0755, DirectoryKind{}});
      for (int f = 0; f < kFilesPerDir; ++f) {
        s.entries.push_back(file_entry(sub + "/" + numbered("f", f, 3) + ".txt", "base"));
      }
      // Every subfolder's link has the same target text.
      s.entries.push_back(TreeEntry{sub + "/link", 0777, SymlinkKind{"../../d000/s00/f000.txt"}});
    }
  }
  std::sort(s.entries.begin(), s.entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return s;
}

// The snapshot is built on first use and shared by every benchmark, so its construction falls
// outside their timing loops.
const TreeSnapshot& baseline() {
  static const TreeSnapshot s = synthetic_snapshot();
  return s;
}

// Origin edits every 97th file, the session every 89th (both touch every
// 8633rd: conflicts), both make the same edit to every 1000th (converged),
// and the session deletes every 101st.
struct ThreeTrees {
  TreeSnapshot base, origin, session;
};

const ThreeTrees& three_trees() {
  static const ThreeTrees trees = [] {
    // Origin keeps the baseline's length and is edited in place by index. The session is rebuilt
    // into a new vector because its deletions shift later positions.
    ThreeTrees t{baseline(), baseline(), baseline()};
    std::vector<TreeEntry> session_entries;
    // `i` counts directories and links as well as files, so the edits fall on files whose index is
    // a multiple of the step. Index 0 is the directory "d000" and is left alone.
    for (size_t i = 0; i < t.base.entries.size(); ++i) {
      const TreeEntry& e = t.base.entries[i];
      TreeEntry session_entry = e;
      if (std::holds_alternative<FileKind>(e.kind)) {
        if (i % 97 == 0) t.origin.entries[i] = file_entry(e.path, "origin");
        if (i % 89 == 0) session_entry = file_entry(e.path, "session");
        // This runs after the other edits and overrides them. At i = 97000 the origin's own edit
        // becomes the shared one.
        if (i % 1000 == 0) {
          t.origin.entries[i] = file_entry(e.path, "both");
          session_entry = file_entry(e.path, "both");
        }
        // Deletion comes after the edits, so the session drops a file even where the origin
        // changed it, as at i = 9797 = 97 * 101.
        if (i % 101 == 0) continue;
      }
      session_entries.push_back(std::move(session_entry));
    }
    t.session.entries = std::move(session_entries);
    return t;
  }();
  return trees;
}

void BM_Sha256(benchmark::State& state) {
  std::string data(state.range(0), 'x');
  // A new hasher is made on every pass, so its setup is part of each measurement.
  for (auto _ : state) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
// Sizes are 64 bytes, 4 KiB, 64 KiB, 1 MiB and 8 MiB.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);

void BM_DigestOfBytes(benchmark::State& state) {
  std::string data(state.range(0), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(Digest::of_bytes(data));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DigestOfBytes)->Arg(4 << 10);

void BM_SnapshotValidate(benchmark::State& state) {
  const TreeSnapshot& s = baseline();
  for (auto _ : state) {
    auto r = s.validate();
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.entries.size()));
}
BENCHMARK(BM_SnapshotValidate)->Unit(benchmark::kMillisecond);

void BM_SnapshotToJson(benchmark::State& state) {
  const TreeSnapshot& s = baseline();
  size_t bytes = 0;
  // `bytes` keeps only the last pass's output size and scales it by the iteration count.
  for (auto _ : state) {
    auto json = s.to_json();
    if (!json) {
      state.SkipWithError(json.error().message().c_str());
      break;
    }
    bytes = json->size();
    benchmark::DoNotOptimize(json->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.entries.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SnapshotToJson)->Unit(benchmark::kMillisecond);

void BM_SnapshotFromJson(benchmark::State& state) {
  // The input is serialised once, outside the timed loop, so only parsing is measured.
  auto json = baseline().to_json();
  if (!json) {
    state.SkipWithError(json.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto s = TreeSnapshot::from_json(*json);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json->size()));
}
BENCHMARK(BM_SnapshotFromJson)->Unit(benchmark::kMillisecond);

void BM_HandoffBuild(benchmark::State& state) {
  const ThreeTrees& t = three_trees();
  for (auto _ : state) {
    auto plan = HandoffPlan::build(t.base, t.origin, t.session);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(plan->paths.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.base.entries.size()));
}
BENCHMARK(BM_HandoffBuild)->Unit(benchmark::kMillisecond);

void BM_HandoffMerge(benchmark::State& state) {
  const ThreeTrees& t = three_trees();
  // The plan is built once, so the loop below times merge alone.
  auto plan = HandoffPlan::build(t.base, t.origin, t.session);
  if (!plan) {
    state.SkipWithError(plan.error().message().c_str());
    return;
  }
  // Each conflict or subtree conflict is resolved to the origin side. The counter reports how many
  // there were.
  std::map<std::string, ConflictResolution, std::less<>> resolutions;
  for (const auto& p : plan->paths) {
    if (p.disposition == Disposition::Conflict || p.disposition == Disposition::SubtreeConflict) {
      resolutions.emplace(p.path, ConflictResolution::Origin);
    }
  }
  state.counters["conflicts"] = static_cast<double>(resolutions.size());
  for (auto _ : state) {
    // Every pass merges the same three trees with the same plan and resolutions.
    auto merged = plan->merge(t.base, t.origin, t.session, resolutions);
    if (!merged) {
      state.SkipWithError(merged.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(merged->entries.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(t.base.entries.size()));
}
BENCHMARK(BM_HandoffMerge)->Unit(benchmark::kMillisecond);

}  // namespace
