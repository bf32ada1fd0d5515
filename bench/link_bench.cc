// Moon-to-moon frames per second through the daemon's link listeners, with
// a routing task that only hands each frame from moon A's connection to
// moon B's (no routing table, no framing checks: those are measured by
// verdanook-network-bench). Two fake VM hosts on real Unix sockets: A writes
// as fast as its socket takes frames, B reads. Run by hand:
//   build/<dir>/bench/verdanook-link-bench [seconds] [frame-bytes]
// It prints what A offered, what B received and what was shed on the way
// (full event channel or full connection channel).
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "common/uuid.h"
#include "network/constants.h"
#include "network/daemon/link.h"
#include "network/daemon/testing/fake_vm_host.h"
#include "network/frame_stream.h"

namespace nd = verdanook::network::daemon;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a lease whose session UUID ends in n and whose generation UUID ends in n + 100, all other
// bytes zero, with 1 as the middle field. For example, lease(1) ends in 1 and 101 and lease(2)
// ends in 2 and 102, so the two moons' leases differ.
verdanook::network::ZuziLease lease(uint8_t n) {
  std::array<uint8_t, 16> session{}, generation{};
  session[15] = n;
  generation[15] = static_cast<uint8_t>(n + 100);
  return {verdanook::common::Uuid(session), 1, verdanook::common::Uuid(generation)};
}

// The routing coroutine writes these on the router thread, and main reads them only after that
// thread is joined, so relaxed increments are enough.
struct Counters {
  std::atomic<uint64_t> forwarded{0};
  std::atomic<uint64_t> shed_by_connection{0};
};

// The routing task's part: take events, hand A's frames to B's connection.
asio::awaitable<void> route(std::shared_ptr<nd::EventChannel> events, uint64_t from, uint64_t to, Counters& counters,
                            const std::atomic<bool>& stop) {
  std::optional<nd::LinkSender> source, destination;  // dropping one would end its connection
  const auto token = asio::experimental::as_tuple(asio::use_awaitable);
  while (!stop) {
    // as_tuple hands back the error instead of throwing it. The error comes once main calls
    // events->close(), and that is what ends the coroutine while it waits here, since stop is
    // checked only between events.
    auto [error, event] = co_await events->async_receive(token);
    if (error) co_return;
    if (auto* connected = std::get_if<nd::LinkConnected>(&event)) {
      // Storing A's sender as well keeps A's connection open. B's sender is the route by which
      // frames reach moon B.
      if (connected->link->instance == to) destination = std::move(connected->sender);
      if (connected->link->instance == from) source = std::move(connected->sender);
    } else if (auto* frame = std::get_if<nd::LinkFrame>(&event)) {
      // Frames from any link other than A, and frames that arrive before B's connection is
      // announced, are dropped without being counted. This is why main waits 200 ms before
      // sending.
      if (frame->link->instance != from || !destination) continue;
      // try_send does not wait. Any result other than Queued counts as shed because B's connection
      // channel is full.
      if (destination->try_send(std::move(frame->frame), from) == nd::Handoff::Queued) {
        counters.forwarded.fetch_add(1, std::memory_order_relaxed);
      } else {
        counters.shed_by_connection.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atof and strtoul yield 0 for non-numeric text, and the range check below then rejects 0
  // seconds or a frame smaller than kMinFrameSize.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const size_t frame_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : verdanook::network::kMaxFrameSize;
  if (seconds <= 0 || seconds > 600 || frame_size < verdanook::network::kMinFrameSize ||
      frame_size > verdanook::network::kMaxFrameSize) {
    std::fprintf(stderr, "usage: %s [seconds (0..600]] [frame-bytes 54..1294]\n", argv[0]);
    return 2;
  }
  char dir_template[] = "/tmp/verdanook-link-bench-XXXXXX";
  // mkdtemp fills in the XXXXXX of dir_template in place and returns that array, so dir stays
  // valid for the rest of main.
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return 1;
  const auto a_lease = lease(1), b_lease = lease(2);
  const std::string a_path = std::string(dir) + "/" + a_lease.socket_name();
  const std::string b_path = std::string(dir) + "/" + b_lease.socket_name();

  // Routing has its own context, run by one thread, so route() touches its two senders from that
  // thread only. The listeners get a separate context with two threads.
  asio::io_context routing;
  auto events = nd::make_event_channel(routing.get_executor());
  int status = 0;
  {
    asio::io_context listeners;
    // The guard keeps both listeners.run() calls from returning before the listeners have queued
    // any work.
    auto work = asio::make_work_guard(listeners);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { listeners.run(); });
    {
      // a and b live only in this block, so they are destroyed before the guard is reset and the
      // listener threads are joined.
      auto a = nd::Listener::start(listeners.get_executor(), a_path, a_lease, nd::EventSender(events));
      auto b = nd::Listener::start(listeners.get_executor(), b_path, b_lease, nd::EventSender(events));
      if (!a || !b) {
        std::fprintf(stderr, "cannot start the listeners\n");
        status = 1;
      } else {
        Counters counters;
        std::atomic<bool> stop{false};
        asio::co_spawn(routing, route(events, a->instance(), b->instance(), counters, stop), asio::detached);
        std::thread router([&] { routing.run(); });

        auto moon_a = nd::testing::FakeVmHost::connect(a_path, std::chrono::seconds(10));
        auto moon_b = nd::testing::FakeVmHost::connect(b_path, std::chrono::seconds(10));
        if (!moon_a || !moon_b) {
          std::fprintf(stderr, "cannot connect the moons\n");
          // Returning here would destroy the router thread while it is still joinable, which
          // terminates the process anyway.
          std::abort();
        }
        // Give both connections time to be announced before traffic flows.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        std::vector<uint8_t> batch;
        // The loop concatenates 32 encoded frames, so each send_bytes writes 32 frames and offered
        // grows by 32. The dereference relies on frame_size having passed the range check.
        const std::vector<uint8_t> frame(frame_size, 0x5A);
        constexpr size_t kBatchFrames = 32;
        for (size_t i = 0; i < kBatchFrames; ++i) {
          const auto message = *verdanook::network::frame_stream_message(frame);
          batch.insert(batch.end(), message.begin(), message.end());
        }

        std::atomic<uint64_t> received{0};
        std::thread reader([&] {
          while (moon_b->read_frame(std::chrono::milliseconds(500))) received.fetch_add(1, std::memory_order_relaxed);
        });
        uint64_t offered = 0;
        const auto start = Clock::now();
        // Converts the fractional seconds to the clock's own duration; for example, 3.0 becomes 3
        // s of ticks.
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
          if (!moon_a->send_bytes(batch)) break;
          offered += kBatchFrames;
        }
        // Elapsed stops when sending stops. Frames that B still reads during the reader's 500 ms
        // tail are counted, but the tail is not in the time.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        reader.join();  // ends 500 ms after the last frame
        // The order matters. Closing the channel wakes route() out of async_receive, and only then
        // can the router join.
        stop = true;
        events->close();
        router.join();

        const double got = static_cast<double>(received.load());
        std::printf("frame bytes          %zu\n", frame_size);
        std::printf("seconds              %.2f\n", elapsed);
        // Gbit/s is frames × frame_size × 8 / elapsed / 1e9; for example, 100,000 frames/s of
        // 1,294 bytes gives about 1.04 Gbit/s.
        std::printf("offered by moon A    %.0f frames/s\n", static_cast<double>(offered) / elapsed);
        std::printf("received by moon B   %.0f frames/s (%.2f Gbit/s of frames)\n", got / elapsed,
                    got * static_cast<double>(frame_size) * 8 / elapsed / 1e9);
        // Shed is 1 − received/offered, which covers frames lost anywhere; for example, 900,000 of
        // 1,000,000 gives 10.0 %. The count in parentheses is only the frames that try_send
        // refused.
        std::printf("shed                 %.1f %% (connection channel full: %llu)\n",
                    offered ? 100.0 * (1.0 - got / static_cast<double>(offered)) : 0.0,
                    static_cast<unsigned long long>(counters.shed_by_connection.load()));
      }
    }
    // Dropping the guard and stopping the context lets both run() calls return, so the threads can
    // be joined.
    work.reset();
    listeners.stop();
    for (auto& thread : threads) thread.join();
  }
  ::rmdir(dir);
  return status;
}
