// vzl::dispatch: what handing work to the global pool costs against starting
// and joining a thread per item (a bridged connection starts two items), and
// a round trip through the main queue.
#include <future>
#include <thread>

#include <benchmark/benchmark.h>

#include "vm-host/vzl/dispatch.h"
#include "vm-host/vzl/test_queue.h"

namespace dispatch = verdanook::vzl::dispatch;

namespace {

void BM_ThreadStartAndJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] { benchmark::ClobberMemory(); });
    thread.join();
  }
}
BENCHMARK(BM_ThreadStartAndJoin)->UseRealTime();

// One item at a time, so an idle pool thread is there to take each.
void BM_PoolItem(benchmark::State& state) {
  for (auto _ : state) {
    std::promise<void> ran;
    dispatch::globalQueue().async([&] { ran.set_value(); });
    ran.get_future().wait();
  }
}
BENCHMARK(BM_PoolItem)->UseRealTime();

// Two items that run at once and wait for each other, like the two
// directions of a bridge.
void BM_PoolPairOfItems(benchmark::State& state) {
  for (auto _ : state) {
    auto group = dispatch::Group::make();
    for (int i = 0; i < 2; ++i) {
      group->enter();
      dispatch::globalQueue().async([group] { group->leave(); });
    }
    group->wait();
  }
}
BENCHMARK(BM_PoolPairOfItems)->UseRealTime();

void BM_MainQueueRoundTrip(benchmark::State& state) {
  verdanook::vzl::testing::QueueThread q;
  for (auto _ : state) benchmark::DoNotOptimize(q.sync([] { return 1; }));
}
BENCHMARK(BM_MainQueueRoundTrip)->UseRealTime();

}  // namespace
