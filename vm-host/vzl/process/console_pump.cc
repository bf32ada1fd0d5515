/*
 * Pumps a pty master to and from two borrowed descriptors on two threads, each reading through its
 * own ReadWake so that a blocked read can be ended. start() makes the master non-blocking and both
 * wakes before any thread starts, so a failure leaves nothing running. drain() lets only the
 * output thread run out, then stop() sets stopping_, quits both wakes and joins what remains. The
 * destructor calls stop(), and a second stop() finds nothing to join.
 */
#include "vm-host/vzl/process/console_pump.h"

#include <string_view>

#include "common/fd_io.h"
#include "common/sigpipe.h"
#include "common/thread_name.h"

namespace verdanook::vzl::process {

using common::IoError;
using common::ReadWake;
using common::UniqueFd;
using namespace std::chrono_literals;

namespace {

constexpr size_t kChunk = 4096;

}  // namespace

std::expected<std::unique_ptr<ConsolePump>, IoError> ConsolePump::start(UniqueFd master, int input, int output) {
  if (auto nb = common::set_nonblocking(master.get()); !nb) return std::unexpected(nb.error());
  auto in_wake = ReadWake::make();
  if (!in_wake) return std::unexpected(in_wake.error());
  auto out_wake = ReadWake::make();
  if (!out_wake) return std::unexpected(out_wake.error());
  auto pump = std::make_unique<ConsolePump>(std::move(master), input, output, *in_wake, *out_wake);
  // The threads hold a raw pointer to the pump; this holds because the destructor joins them
  // before the pump is freed.
  pump->in_thread_ = std::thread([p = pump.get()] { p->pump_input(); });
  pump->out_thread_ = std::thread([p = pump.get()] { p->pump_output(); });
  return pump;
}

ConsolePump::ConsolePump(UniqueFd master, int input, int output, std::shared_ptr<ReadWake> in_wake,
                         std::shared_ptr<ReadWake> out_wake)
    : master_(std::move(master)),
      input_(input),
      output_(output),
      in_wake_(std::move(in_wake)),
      out_wake_(std::move(out_wake)) {}

ConsolePump::~ConsolePump() { stop(); }

void ConsolePump::drain(std::chrono::milliseconds grace) {
  out_wake_->give_up_after(grace);
  if (out_thread_.joinable()) out_thread_.join();
  stop();
}

void ConsolePump::stop() {
  stopping_.store(true, std::memory_order_release);
  in_wake_->quit();
  out_wake_->quit();
  if (in_thread_.joinable()) in_thread_.join();
  if (out_thread_.joinable()) out_thread_.join();
}

void ConsolePump::pump_input() {
  common::set_thread_name("vzl-console-in");
  common::block_sigpipe_on_this_thread();
  char buffer[kChunk];
  for (;;) {
    auto n = in_wake_->read(input_, buffer, sizeof buffer);
    if (!n || *n == 0) return;  // the host closed our input: the moon keeps its console
    // Passing stopping_ lets a write to a full pty end as Stopped once stop() has set it, instead
    // of holding up the join.
    auto w = common::write_all_bounded(master_.get(), std::string_view(buffer, *n), stopping_, 100ms);
    if (!w || *w == common::WriteOutcome::Stopped) return;
  }
}

void ConsolePump::pump_output() {
  common::set_thread_name("vzl-console-out");
  common::block_sigpipe_on_this_thread();
  char buffer[kChunk];
  for (;;) {
    auto n = out_wake_->read(master_.get(), buffer, sizeof buffer);
    // A failed read or end of file ends the output thread; drain() joins it on exactly this.
    if (!n || *n == 0) return;
    if (!common::write_all(output_, std::string_view(buffer, *n))) return;
  }
}

}  // namespace verdanook::vzl::process
