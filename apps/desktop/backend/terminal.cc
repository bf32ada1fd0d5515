#include "apps/desktop/backend/terminal.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/desktop/backend/output_ack.h"
#include "apps/desktop/backend/registry_core.h"
#include "apps/desktop/backend/session_child.h"
#include "apps/desktop/backend/session_launch.h"
#include "common/channel.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/spawn.h"
#include "common/wakeable_io.h"

// The process environment; terminal_environment only copies from it.
extern char** environ;

namespace verdanook::desktop {

namespace json = common::json;
using common::Uuid;
using Clock = std::chrono::steady_clock;

namespace {

// kReadSize is the bytes per pty read and kBatchLimit the most raw bytes in one output event.
// kReaderQueue bounds the chunks waiting between reader and batcher, and kMaxWrite caps the data
// of one write request.
constexpr size_t kReadSize = 16384;
constexpr size_t kBatchLimit = 524288;
constexpr size_t kReaderQueue = 32;
constexpr size_t kMaxWrite = 65536;
constexpr std::string_view kChildName = "terminal child";
constexpr std::string_view kErrorEvent = "terminal://error";

// ---- argument records -------------------------------------------------

}  // namespace

// Only the shape is read here; the ranges of columns and rows are checked later by open.
json::Result<TerminalOpenRequest> read_terminal_open_request(const json::Value& v) {
  auto r = json::Record::read(v, "struct TerminalOpenRequest", {"sessionId", "columns", "rows"});
  if (!r) return json::fail(r);
  TerminalOpenRequest out;
  auto id = json::read_field(*r, "sessionId", json::read_string);
  if (!id) return json::fail(id);
  auto columns = json::read_field(*r, "columns", json::read_u16);
  if (!columns) return json::fail(columns);
  auto rows = json::read_field(*r, "rows", json::read_u16);
  if (!rows) return json::fail(rows);
  return TerminalOpenRequest{std::move(*id), *columns, *rows};
}

// The length of data is checked in TerminalRegistry::write, not here.
json::Result<TerminalWriteRequest> read_terminal_write_request(const json::Value& v) {
  auto r = json::Record::read(v, "struct TerminalWriteRequest", {"handle", "data"});
  if (!r) return json::fail(r);
  auto handle = json::read_field(*r, "handle", json::read_string);
  if (!handle) return json::fail(handle);
  auto data = json::read_field(*r, "data", json::read_string);
  if (!data) return json::fail(data);
  return TerminalWriteRequest{std::move(*handle), std::move(*data)};
}

json::Result<TerminalResizeRequest> read_terminal_resize_request(const json::Value& v) {
  auto r = json::Record::read(v, "struct TerminalResizeRequest", {"handle", "columns", "rows"});
  if (!r) return json::fail(r);
  auto handle = json::read_field(*r, "handle", json::read_string);
  if (!handle) return json::fail(handle);
  auto columns = json::read_field(*r, "columns", json::read_u16);
  if (!columns) return json::fail(columns);
  auto rows = json::read_field(*r, "rows", json::read_u16);
  if (!rows) return json::fail(rows);
  return TerminalResizeRequest{std::move(*handle), *columns, *rows};
}

// Uses the shared handle-and-sequence reader under this record's name, so error messages name
// TerminalAckRequest.
json::Result<TerminalAckRequest> read_terminal_ack_request(const json::Value& v) {
  auto r = read_handle_and_sequence(v, "struct TerminalAckRequest");
  if (!r) return json::fail(r);
  return TerminalAckRequest{std::move(r->handle), r->sequence};
}

json::Result<TerminalCloseRequest> read_terminal_close_request(const json::Value& v) {
  auto handle = read_handle_record(v, "struct TerminalCloseRequest");
  if (!handle) return json::fail(handle);
  return TerminalCloseRequest{std::move(*handle)};
}

std::string TerminalOpenResponse::json() const { return handle_response_json(handle); }

namespace {

// ---- checks -----------------------------------------------------------

std::expected<void, DesktopError> check_range(std::string_view field, uint16_t value, uint16_t low, uint16_t high) {
  // Both bounds are inclusive: 20 and 500 pass, while 19 fails with "must be between 20 and 500".
  if (value < low || value > high) {
    return std::unexpected(DesktopError::invalid_input(
        std::string(field), "must be between " + std::to_string(low) + " and " + std::to_string(high)));
  }
  return {};
}

std::expected<void, DesktopError> check_size(uint16_t columns, uint16_t rows) {
  // Columns are checked first, so when both values are out of range only the columns error is
  // reported.
  if (auto r = check_range("columns", columns, 20, 500); !r) return r;
  return check_range("rows", rows, 4, 240);
}

// ---- the child --------------------------------------------------------

// The desktop's environment with the terminal's own variables; SHELL from
// the user database when the desktop has none. A new array: nothing here
// ever changes our own environment.
std::vector<std::string> terminal_environment() {
  std::vector<std::string> env;
  bool has_shell = false;
  // Inherited TERM and COLORTERM entries are skipped so that the fixed values added below are the
  // only ones.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=")) continue;
    if (entry.starts_with("SHELL=")) has_shell = true;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  if (!has_shell) {
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r writes the entry's strings into this buffer. If it fails or no entry exists,
    // SHELL stays unset.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_shell != nullptr) {
      env.push_back(std::string("SHELL=") + found->pw_shell);
    }
  }
  return env;
}

// There are three shapes. A failed wait gives null code and null signal. A normal exit gives its
// code with a null signal. Death by a signal gives code 1 and the signal's description.
std::string exit_event_json(const Uuid& handle, const std::optional<common::ExitStatus>& status) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("handle").string(handle.canonical()).key("code");
  if (!status) {
    w.null().key("signal").null();
  } else if (status->exited) {
    w.unsigned_integer(static_cast<uint32_t>(status->code)).key("signal").null();
  } else {
    w.unsigned_integer(1).key("signal").string(common::signal_description(status->signal));
  }
  w.end_object();
  (void)w.finish();
  return out;
}

// ---- messages between the threads -------------------------------------

struct Control {
  // Write carries data and Resize carries rows and columns. Probe carries nothing and only tests
  // that the worker still accepts messages. Close ends the worker.
  enum Kind { Write, Resize, Probe, Close } kind;
  std::string data;
  uint16_t rows = 0;
  uint16_t columns = 0;
};

struct ReaderEvent {
  // End marks end of file; Failed puts its message in bytes.
  enum Kind { Data, End, Failed } kind;
  std::string bytes;  // the data, or the failure's message
};

// ---- reader and output threads ----------------------------------------

void read_chunks(common::UniqueFd reader, std::shared_ptr<common::ReadWake> wake, common::Sender<ReaderEvent> events,
                 Uuid handle) {
  // Reads through wake so that quit can interrupt a blocked read. The thread ends after sending
  // End or Failed, or when a send fails because the receiver is gone.
  name_this_thread("tr-", handle);
  std::string buffer(kReadSize, '\0');
  for (;;) {
    auto n = wake->read(reader.get(), buffer.data(), buffer.size());
    if (!n) {
      events.send({ReaderEvent::Failed, "terminal output failed: " + n.error().message()});
      return;
    }
    if (*n == 0) {
      events.send({ReaderEvent::End, {}});
      return;
    }
    // substr copies only the bytes just read, so buffer can be reused on the next pass.
    if (!events.send({ReaderEvent::Data, buffer.substr(0, *n)})) return;
  }
}

// Everything read_output owns. stop and wake are shared with the worker, and once stop is set,
// failure reports are suppressed.
struct OutputContext {
  common::UniqueFd reader;
  std::shared_ptr<common::ReadWake> wake;
  OutputAcknowledgments acks;
  common::Sender<std::string> failures;
  std::shared_ptr<std::atomic<bool>> stop;
  Uuid handle;
  AppHandle* app;
  TerminalTimings timings;
};

// Each pass builds one batch. A carried chunk or the next event starts it, and chunks are added
// until kBatchLimit, batch_limit after the batch began, or batch_idle with no new data. The batch
// is emitted with the current sequence, and its acknowledgment is awaited before reading on, so at
// most one event is ever unacknowledged.
void read_output(OutputContext c) {
  name_this_thread("to-", c.handle);
  // Once stop is set the worker is already tearing down, so failures are not reported.
  auto report = [&](std::string message) {
    if (!c.stop->load(std::memory_order_acquire)) c.failures.try_send(std::move(message));
  };
  auto [events_tx, events] = common::channel<ReaderEvent>(kReaderQueue);
  std::thread reader;
  try {
    reader = std::thread(read_chunks, std::move(c.reader), c.wake, std::move(events_tx), c.handle);
  } catch (const std::system_error& e) {
    report("terminal output reader could not start: " + common::os_error_text(e.code().value()));
    return;
  }
  const std::string handle_text = c.handle.canonical();
  const std::string reader_gone = "terminal output reader stopped unexpectedly";
  // Sequences start at 1, which is why acknowledge rejects 0.
  uint64_t sequence = 1;
  std::optional<std::string> carried;
  for (;;) {
    std::string batch;
    batch.reserve(kBatchLimit);
    if (carried) {
      batch.append(*carried);
      carried.reset();
    } else {
      auto first = events.recv();
      if (first.status == common::RecvStatus::Disconnected) {
        c.acks.clear_pending();
        report(reader_gone);
        break;
      }
      // End with no pending data ends quietly, while Failed reports its message.
      if (first.value->kind != ReaderEvent::Data) {
        c.acks.clear_pending();
        if (first.value->kind == ReaderEvent::Failed) report(std::move(first.value->bytes));
        break;
      }
      batch.append(first.value->bytes);
    }
    // An End or Failed seen while filling a batch waits here, so the bytes before it are still
    // delivered and acknowledged first.
    std::optional<ReaderEvent> kept;  // End or Failed, delivered after this batch
    // The batch deadline is fixed when the batch starts, while the idle deadline moves forward
    // after each chunk; each wait lasts until whichever is earlier.
    const auto batch_deadline = Clock::now() + c.timings.batch_limit;
    auto idle_deadline = Clock::now() + c.timings.batch_idle;
    while (batch.size() < kBatchLimit) {
      auto next = events.recv_until(std::min(batch_deadline, idle_deadline));
      if (next.status == common::RecvStatus::Empty) break;
      if (next.status == common::RecvStatus::Disconnected) {
        kept = ReaderEvent{ReaderEvent::Failed, reader_gone};
        break;
      }
      if (next.value->kind != ReaderEvent::Data) {
        kept = std::move(next.value);
        break;
      }
      // The chunk that would cross the limit starts the next batch instead, so no event exceeds
      // kBatchLimit. For example, at 520000 bytes a 16384-byte chunk would reach 536384, so it is
      // carried over.
      if (batch.size() + next.value->bytes.size() > kBatchLimit) {
        carried = std::move(next.value->bytes);
        break;
      }
      batch += next.value->bytes;
      idle_deadline = Clock::now() + c.timings.batch_idle;
    }

    std::string payload;
    // The reservation allows four output characters per input byte plus room for the fixed fields.
    payload.reserve(batch.size() * 4 + 80);
    payload += "{\"handle\":\"";
    payload += handle_text;
    payload += "\",\"sequence\":";
    json::append_unsigned(payload, sequence);
    payload += ",\"bytes\":";
    json::append_byte_array(payload, batch);
    payload += '}';
    // Pending is set before emit so that an acknowledgment arriving as soon as the event is
    // delivered already finds its sequence expected.
    c.acks.set_pending(sequence);
    if (auto sent = c.app->emit("terminal://output", std::move(payload)); !sent) {
      c.acks.clear_pending();
      report("terminal output could not be delivered: " + sent.error());
      break;
    }
    // The wait ends with Acknowledged, or with another outcome once stop, the timeout or the
    // acknowledgment side intervenes. Every outcome other than Acknowledged ends the loop.
    AckWait outcome = c.acks.wait(*c.stop, c.timings.ack_poll, c.timings.ack_timeout, sequence);
    if (outcome == AckWait::Acknowledged) {
      if (kept) {
        c.acks.clear_pending();
        if (kept->kind == ReaderEvent::Failed) report(std::move(kept->bytes));
        break;
      }
      // The maximum is checked before incrementing, so the sequence never wraps around to 0.
      if (sequence == std::numeric_limits<uint64_t>::max()) {
        c.acks.clear_pending();
        report("terminal output sequence was exhausted");
        break;
      }
      ++sequence;
      continue;
    }
    c.acks.clear_pending();
    if (outcome == AckWait::TimedOut) report("terminal output acknowledgment timed out");
    if (outcome == AckWait::Closed) report("terminal output acknowledgment channel closed");
    break;
  }
  // The reader ends at its next send, or now if it waits for output.
  events.reset();
  // quit wakes a reader blocked in read so that join does not wait on output that may never come.
  c.wake->quit();
  reader.join();
}

// ---- the worker ---------------------------------------------------------

struct WorkerResources {
  // master is used only for resizing and writer only for input; the output thread holds the third
  // descriptor.
  common::Child child;
  common::UniqueFd master;
  common::UniqueFd writer;
  std::thread output;
  PanicFlag output_panicked;
  common::Receiver<std::string> failures;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<common::ReadWake> wake;
};

// Where the worker takes its resources from, and where a failed thread
// start gives them back.
struct ResourceSlot {
  // take empties the slot, so whichever side takes first, the worker or a failed start's cleanup,
  // owns the resources.
  std::mutex mutex;
  std::optional<WorkerResources> resources;
  std::optional<WorkerResources> take() {
    std::lock_guard lock(mutex);
    return std::exchange(resources, std::nullopt);
  }
};

// Waits up to control_poll for each message, so after every message or timeout it also checks for
// an output failure and for child exit. Close, a disconnected control channel, a failed or stopped
// write, an output failure or a failed check kill and reap the child. Teardown then closes the
// descriptors, gives the output thread orphan_grace to finish, joins it, reports what was left and
// emits the exit event.
void run_terminal(std::shared_ptr<ResourceSlot> slot, common::Receiver<Control> control, Uuid handle, AppHandle* app,
                  TerminalTimings timings) {
  name_this_thread("tw-", handle);
  std::optional<WorkerResources> taken = slot->take();
  if (!taken) return;
  WorkerResources& r = *taken;
  std::optional<common::ExitStatus> status;
  bool stopping = true;  // false when the child exited by itself
  for (;;) {
    auto message = control.recv_for(timings.control_poll);
    if (message.status == common::RecvStatus::Disconnected ||
        (message.status == common::RecvStatus::Value && message.value->kind == Control::Close)) {
      status = kill_and_reap(r.child, kChildName);
      break;
    }
    if (message.status == common::RecvStatus::Value && message.value->kind == Control::Write) {
      auto written = common::write_all_bounded(r.writer.get(), message.value->data, *r.stop, timings.control_poll);
      if (!written) emit_error(*app, kErrorEvent, handle, "terminal input failed: " + written.error().message());
      // A Stopped write ends the worker just as an error does, but without an error event.
      if (!written || *written == common::WriteOutcome::Stopped) {
        status = kill_and_reap(r.child, kChildName);
        break;
      }
    } else if (message.status == common::RecvStatus::Value && message.value->kind == Control::Resize) {
      if (auto resized = common::resize_pty(r.master.get(), message.value->rows, message.value->columns); !resized)
        emit_error(*app, kErrorEvent, handle, "terminal resize failed: " + resized.error().message());
    }
    // An output failure is ignored once stop is set, because teardown is expected to break the
    // output side.
    if (auto failure = r.failures.try_recv(); failure.status == common::RecvStatus::Value) {
      if (!r.stop->load(std::memory_order_acquire)) {
        emit_error(*app, kErrorEvent, handle, *failure.value);
        status = kill_and_reap(r.child, kChildName);
        break;
      }
    }
    // The result is an error, an empty value while the child runs, or its exit status.
    auto check = r.child.try_wait();
    if (!check) {
      emit_error(*app, kErrorEvent, handle, "terminal process check failed: " + check.error().message());
      status = kill_and_reap(r.child, kChildName);
      break;
    }
    if (*check) {
      status = **check;
      stopping = false;
      break;
    }
  }
  // stop is set before the descriptors are closed, so the output failures that follow are not
  // reported. A child that exited by itself leaves stop clear, so output errors after its exit are
  // still reported.
  if (stopping) r.stop->store(true);
  r.writer.reset();
  r.master.reset();
  r.child = common::Child();
  // The child is reaped: whatever still holds the terminal open is not ours
  // to wait for.
  r.wake->give_up_after(timings.orphan_grace);
  // Only after the join can the output thread's panic flag and last failure be read.
  r.output.join();
  if (r.output_panicked->load()) emit_error(*app, kErrorEvent, handle, "terminal output worker panicked");
  if (auto failure = r.failures.try_recv();
      failure.status == common::RecvStatus::Value && !r.stop->load(std::memory_order_acquire)) {
    emit_error(*app, kErrorEvent, handle, *failure.value);
  }
  // A re-open that follows the exit event must find this terminal stale.
  control.reset();
  (void)app->emit("terminal://exit", exit_event_json(handle, status));
}

// The registry's handle on one terminal. Control messages go through control_, acknowledgments
// through acks_, and worker_ stops and joins the worker thread. The destructor stops the worker
// and can only write a failure to stderr.
class TerminalEntry {
 public:
  TerminalEntry(common::Sender<Control> control, OutputAcknowledger acks, Uuid session, EntryWorker worker)
      : control_(std::move(control)), acks_(std::move(acks)), session_(session), worker_(std::move(worker)) {}
  ~TerminalEntry() {
    if (auto r = stop(); !r) {
      std::string line = "terminal cleanup failed: " + r.error().message() + "\n";
      (void)::write(STDERR_FILENO, line.data(), line.size());
    }
  }

  const Uuid& session() const { return session_; }
  // try_send never waits; a Probe that cannot be queued reports the terminal as not live.
  bool probe() { return control_.try_send({Control::Probe, {}}) == common::TrySend::Sent; }
  std::expected<void, DesktopError> send(Control message) {
    // Any try_send result other than Sent is reported as terminal_stopped.
    if (control_.try_send(std::move(message)) != common::TrySend::Sent)
      return std::unexpected(DesktopError::terminal_stopped());
    return {};
  }
  OutputAcknowledger& acks() { return acks_; }
  std::expected<void, DesktopError> stop() {
    // Close is only attempted. If it cannot be queued, the worker still ends once the channel
    // disconnects, which it treats like Close.
    return worker_.stop([&] { (void)control_.try_send({Control::Close, {}}); });
  }

 private:
  common::Sender<Control> control_;
  OutputAcknowledger acks_;
  Uuid session_;
  EntryWorker worker_;
};

// Builds the parts in an order that keeps cleanup possible. The child stays guarded until the
// worker's resources take it, and the output thread starts before the worker. If the worker cannot
// start, its resources are taken back and torn down in the same order run_terminal uses.
std::expected<std::unique_ptr<TerminalEntry>, DesktopError> spawn_terminal(const Uuid& handle, const Uuid& session,
                                                                           const SessionLaunch& launch, uint16_t rows,
                                                                           uint16_t columns, AppHandle& app,
                                                                           const TerminalTimings& timings) {
  common::PtyOptions options;
  options.argv = session_cli_argv(launch, session);
  options.working_directory = launch.directory;
  options.environment = terminal_environment();
  options.rows = rows;
  options.columns = columns;
  // A terminal must not outlive an app that was killed outright.
  options.die_with_parent = true;
  auto spawned = common::spawn_pty(options);
  if (!spawned) return std::unexpected(DesktopError::terminal_setup(spawned.error().message()));
  // Until release, any early return kills and reaps the child through the guard's destructor.
  ChildGuard child(std::move(spawned->child), kChildName);
  common::UniqueFd master = std::move(spawned->master);

  auto fail = [](std::string text) { return std::unexpected(DesktopError::terminal_setup(std::move(text))); };
  // F_DUPFD_CLOEXEC with 3 gives a close-on-exec copy numbered 3 or higher, so later children do
  // not inherit it and it never takes a standard stream's number.
  common::UniqueFd reader(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
  if (!reader) return fail(common::os_error_text(errno));
  common::UniqueFd writer(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
  if (!writer) return fail(common::os_error_text(errno));
  auto wake = common::ReadWake::make();
  if (!wake) return fail(wake.error().message());

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [acknowledger, acknowledgments] = output_acknowledgment_channel();
  // A capacity-1 channel carries the output thread's failure message to the worker.
  auto [failures_tx, failures_rx] = common::channel<std::string>(1);
  auto output_panicked = std::make_shared<std::atomic<bool>>(false);
  std::thread output;
  try {
    // The output thread owns the reader and the acknowledgment receiver; the stop flag and wake
    // stay shared.
    output = start_guarded(output_panicked, [c = OutputContext{std::move(reader), *wake, std::move(acknowledgments),
                                                               std::move(failures_tx), stop, handle, &app,
                                                               timings}]() mutable { read_output(std::move(c)); });
  } catch (const std::system_error& e) {
    return fail(common::os_error_text(e.code().value()));
  }

  auto [control_tx, control_rx] = common::channel<Control>();
  auto slot = std::make_shared<ResourceSlot>();
  // From here the child belongs to the slot, so a failure below must clean it up explicitly.
  slot->resources = WorkerResources{child.release(),
                                    std::move(master),
                                    std::move(writer),
                                    std::move(output),
                                    output_panicked,
                                    std::move(failures_rx),
                                    stop,
                                    *wake};
  auto worker_panicked = std::make_shared<std::atomic<bool>>(false);
  std::thread worker;
  try {
    worker = start_guarded(worker_panicked, [slot, rx = std::move(control_rx), handle, app = &app, timings]() mutable {
      run_terminal(slot, std::move(rx), handle, app, timings);
    });
  } catch (const std::system_error& e) {
    std::string start_error = common::os_error_text(e.code().value());
    // Cleanup follows run_terminal's teardown. stop comes first so output failures stay quiet.
    // Then the child is killed and reaped and the descriptors closed, and finally quit lets the
    // output reader return so the thread can be joined.
    std::optional<WorkerResources> back = slot->take();
    std::string cleanup;
    if (back) {
      back->stop->store(true);
      kill_child_group(back->child, kChildName);
      auto waited = back->child.wait();
      if (!waited) cleanup = "terminal child could not be reaped: " + waited.error().message();
      back->child = common::Child();
      back->writer.reset();
      back->master.reset();
      back->wake->quit();
      back->output.join();
      if (back->output_panicked->load())
        cleanup = cleanup.empty() ? "terminal output worker panicked" : cleanup + "; output worker panicked";
    }
    // When both steps fail, the message is the start error, then "; cleanup also failed: ", then
    // the cleanup text as terminal_setup formats it.
    if (cleanup.empty()) return std::unexpected(DesktopError::terminal_setup(start_error));
    return std::unexpected(DesktopError::terminal_setup(
        start_error + "; cleanup also failed: " + DesktopError::terminal_setup(cleanup).message()));
  }
  // EntryWorker gets the same stop flag as the worker, along with the worker thread and its panic
  // flag.
  return std::make_unique<TerminalEntry>(
      std::move(control_tx), std::move(acknowledger), session,
      EntryWorker(stop, std::move(worker), worker_panicked, "terminal worker panicked"));
}

}  // namespace

struct TerminalRegistry::State {
  TerminalTimings timings;
  RegistryCore<TerminalEntry> core;
};

TerminalRegistry::TerminalRegistry(TerminalTimings timings) : state_(std::make_unique<State>()) {
  state_->timings = timings;
}

// Destruction shuts every terminal down, and any failure can only be written to stderr.
TerminalRegistry::~TerminalRegistry() {
  if (auto r = shutdown_all(); !r) {
    std::string line = "terminal registry cleanup failed: " + r.error().message() + "\n";
    (void)::write(STDERR_FILENO, line.data(), line.size());
  }
}

// Checks go from cheapest to most costly: the id, then the size, then prepare_session, which opens
// the repository. Only after that does core.open spawn under the handle it supplies.
std::expected<TerminalOpenResponse, DesktopError> TerminalRegistry::open(AppHandle& app,
                                                                         const TerminalOpenRequest& request) {
  auto session = parse_uuid_field("sessionId", request.session_id);
  if (!session) return std::unexpected(session.error());
  if (auto r = check_size(request.columns, request.rows); !r) return std::unexpected(r.error());
  auto launch = prepare_session(app, *session);
  if (!launch) return std::unexpected(launch.error());
  auto handle = state_->core.open(*session, [&](const Uuid& h) {
    return spawn_terminal(h, *session, *launch, request.rows, request.columns, app, state_->timings);
  });
  if (!handle) return std::unexpected(handle.error());
  return TerminalOpenResponse{handle->canonical()};
}

std::expected<void, DesktopError> TerminalRegistry::write(const TerminalWriteRequest& request) {
  auto handle = parse_uuid_field("handle", request.handle);
  if (!handle) return std::unexpected(handle.error());
  // The limit is in bytes: 1 to 65536 per write, and an empty write is refused.
  if (request.data.empty() || request.data.size() > kMaxWrite) {
    return std::unexpected(
        DesktopError::invalid_input("data", "must contain 1 to " + std::to_string(kMaxWrite) + " UTF-8 bytes"));
  }
  return state_->core.with_entry(*handle,
                                 [&](TerminalEntry& entry) { return entry.send({Control::Write, request.data}); });
}

std::expected<void, DesktopError> TerminalRegistry::resize(const TerminalResizeRequest& request) {
  auto handle = parse_uuid_field("handle", request.handle);
  if (!handle) return std::unexpected(handle.error());
  if (auto r = check_size(request.columns, request.rows); !r) return std::unexpected(r.error());
  return state_->core.with_entry(
      *handle, [&](TerminalEntry& entry) { return entry.send({Control::Resize, {}, request.rows, request.columns}); });
}

std::expected<void, DesktopError> TerminalRegistry::acknowledge(const TerminalAckRequest& request) {
  // Sequence 0 is refused before the handle is parsed, because sequences start at 1.
  if (request.sequence == 0)
    return std::unexpected(DesktopError::invalid_input("sequence", "must be greater than zero"));
  auto handle = parse_uuid_field("handle", request.handle);
  if (!handle) return std::unexpected(handle.error());
  return state_->core.with_entry(*handle,
                                 [&](TerminalEntry& entry) { return entry.acks().acknowledge(request.sequence); });
}

std::expected<void, DesktopError> TerminalRegistry::close(const TerminalCloseRequest& request) {
  auto handle = parse_uuid_field("handle", request.handle);
  if (!handle) return std::unexpected(handle.error());
  return state_->core.close(*handle);
}

std::expected<void, DesktopError> TerminalRegistry::shutdown_all() { return state_->core.shutdown_all(); }

}  // namespace verdanook::desktop
