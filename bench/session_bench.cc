// The desktop's bootstrap cost: opening a state root (its directories synced
// up to "/", the store opened, the recovery's scan) and listing 1,000
// sessions (each session directory restricted and synced, each record read).
// The full syncs dominate. BM_Bootstrap1000 is the whole command as the
// window runs it on its main thread: that, plus the summaries, their JSON
// and the runtime report (three executables looked up). The state root lies
// under $TMPDIR (else /tmp), so the figure is that file system's. Run by
// hand:
//   build/<dir>/bench/verdanook-session-bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/bootstrap.h"
#include "common/remove_tree.h"
#include "common/uuid.h"
#include "core/repository.h"

namespace {

using namespace verdanook;

constexpr int kSessions = 1000;

class StateRoot {
 public:
  StateRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/verdanook-session-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base_ = pattern;
    root_ = base_ + "/state";
    if (!core::SessionRepository::open(root_)) std::abort();
    const std::string baseline(64, 'b');
    for (int i = 0; i < kSessions; ++i) {
      const common::Uuid id = common::Uuid::new_v7();
      const std::string dir = root_ + "/sessions/" + id.canonical();
      ::mkdir(dir.c_str(), 0755);
      const std::string record = R"({"schema_version":1,"id":")" + id.canonical() +
                                 R"(","origin_host":"host","origin":"/home/u/p)" + std::to_string(i) +
                                 R"(","baseline":")" + baseline +
                                 R"(","epoch":3,"phase":{"phase":"active","owner":"host"},"presentation":"terminal"})";
      const int fd = ::open((dir + "/session.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) std::abort();
      ::close(fd);
      // Lock files lie beside the directories after any recovery.
      ::close(::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    }
    ::sync();
  }
  ~StateRoot() { common::remove_tree_at(AT_FDCWD, base_); }
  const std::string& root() const { return root_; }

 private:
  std::string base_, root_;
};

void BM_OpenAndList1000(benchmark::State& state) {
  StateRoot root;
  for (auto _ : state) {
    auto repository = core::SessionRepository::open(root.root());
    if (!repository) state.SkipWithError(repository.error().message().c_str());
    auto sessions = repository->list();
    if (!sessions || sessions->size() != kSessions) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(sessions);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_OpenAndList1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenOnly1000(benchmark::State& state) {
  StateRoot root;
  for (auto _ : state) {
    auto repository = core::SessionRepository::open(root.root());
    benchmark::DoNotOptimize(repository);
  }
}
BENCHMARK(BM_OpenOnly1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The desktop's view of the state root: only VERDANOOK_HOME is set, so the
// runtime report looks for the executables beside this benchmark.
class BenchApp final : public desktop::AppHandle {
 public:
  explicit BenchApp(const std::string& root) : env_({{"VERDANOOK_HOME", root}}) {}
  const desktop::Env& env() const override { return env_; }
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }

 private:
  desktop::MapEnv env_;
};

void BM_Bootstrap1000(benchmark::State& state) {
  StateRoot root;
  const BenchApp app(root.root());
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = desktop::bootstrap(app);
    if (!answer) state.SkipWithError(answer.error().message().c_str());
    bytes = answer ? answer->size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Bootstrap1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
