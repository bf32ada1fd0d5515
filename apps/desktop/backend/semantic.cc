/*
 * Runs a session's CLI as a child process in its own process group and relays its three pipes to
 * the page as events. The worker thread in run_worker owns the child. It writes each Control::Send
 * line to the child's input, and it detects exit, a failed check or the end of output, then kills
 * or reaps the child. It starts two reader threads: read_output sends stdout piece by piece with
 * one unacknowledged record at a time, and read_errors sends stderr line by line. Entry is the
 * registry-side end of one worker: it holds the control sender, the acknowledger and the shared
 * handoff flag. Registry methods parse the handle or session text first and then reach the Entry
 * through RegistryCore.
 */
#include "apps/desktop/backend/semantic.h"

#include <array>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

#include "apps/desktop/backend/output_ack.h"
#include "apps/desktop/backend/registry_core.h"
#include "apps/desktop/backend/semantic_lines.h"
#include "apps/desktop/backend/session_child.h"
#include "apps/desktop/backend/session_launch.h"
#include "common/channel.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/sigpipe.h"
#include "common/spawn.h"
#include "common/text/quote.h"
#include "common/wakeable_io.h"

namespace verdanook::desktop::semantic {

namespace json = common::json;
using common::Uuid;

// Any failure from reading the record or its sessionId string is passed back unchanged.
json::Result<OpenRequest> read_open_request(const json::Value& v) {
  auto r = json::Record::read(v, "struct OpenRequest", {"sessionId"});
  if (!r) return json::fail(r);
  auto id = json::read_field(*r, "sessionId", json::read_string);
  if (!id) return json::fail(id);
  return OpenRequest{std::move(*id)};
}

json::Result<SendRequest> read_send_request(const json::Value& v) {
  auto r = json::Record::read(v, "struct SendRequest", {"handle", "command"});
  if (!r) return json::fail(r);
  auto handle = json::read_field(*r, "handle", json::read_string);
  if (!handle) return json::fail(handle);
  auto command = r->required("command");
  if (!command) return json::fail(command);
  // The command is encoded whatever its JSON type. The type is filled in only for an object with a
  // string "type", and with duplicate keys the last one wins. For example, 5 gives encoded "5" and
  // no type, which send later rejects as "must contain a string type".
  SendRequest out{std::move(*handle), std::nullopt, encode_sorted_compact(**command)};
  if ((*command)->type() == json::Type::Object) {
    if (const json::Value* type = (*command)->find_last("type"); type && type->type() == json::Type::String)
      out.type = std::string(type->text());
  }
  return out;
}

json::Result<AckRequest> read_ack_request(const json::Value& v) {
  auto r = read_handle_and_sequence(v, "struct AckRequest");
  if (!r) return json::fail(r);
  return AckRequest{std::move(r->handle), r->sequence};
}

json::Result<HandleRequest> read_handle_request(const json::Value& v) {
  auto handle = read_handle_record(v, "struct HandleRequest");
  if (!handle) return json::fail(handle);
  return HandleRequest{std::move(*handle)};
}

std::string OpenResponse::json() const { return handle_response_json(handle); }

namespace {

// These are the only command types send forwards. is_reconciliation names the two that still pass
// while a handoff is pending.
constexpr std::array<std::string_view, 4> kCommandTypes = {"abort", "prompt", "get_state", "get_messages"};

bool is_reconciliation(std::string_view type) { return type == "get_state" || type == "get_messages"; }

// These are the messages Entry sends to the worker. Send carries one newline-terminated line, and
// Close and Probe carry an empty line.
struct Control {
  enum Kind { Send, Close, Probe } kind;
  std::string line;
};

constexpr std::string_view kChildName = "semantic process group";
constexpr std::string_view kErrorEvent = "semantic://error";

// This is owned by the output reader thread. The worker shares stop, pending_handoff and
// output_finished with it, and reads output_finished to notice that output has ended.
struct OutputContext {
  common::UniqueFd out;
  std::shared_ptr<common::ReadWake> wake;
  OutputAcknowledgments acks;
  std::shared_ptr<std::atomic<bool>> pending_handoff;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> output_finished;
  Uuid handle;
  Uuid session;
  AppHandle* app;
  Timings timings;
};

// Each piece becomes one record. For a piece "{}\n" at sequence 1 the record is
// {"schemaVersion":1,"handle":"…","sessionId":"…","sequence":1,"handoffComplete":…,"recordEnd":true,"bytes":[…]}.
// Reading resumes only after the page acknowledges that sequence, so at most one record is
// unacknowledged at a time.
void read_output(OutputContext& c) {
  HandoffTracker tracker(c.session.canonical(), *c.pending_handoff);
  const std::string prefix = "{\"schemaVersion\":1,\"handle\":\"" + c.handle.canonical() + "\",\"sessionId\":\"" +
                             c.session.canonical() + "\",\"sequence\":";
  std::string buffer(kSemanticReadBuffer, '\0');
  size_t start = 0, end = 0;
  bool last_ended_line = true;
  uint64_t sequence = 1;
  for (;;) {
    // The pipe is read only once every buffered byte has been handed out, so one read can yield
    // several pieces over several iterations.
    if (start == end) {
      auto n = c.wake->read(c.out.get(), buffer.data(), buffer.size());
      if (!n) {
        emit_error(*c.app, kErrorEvent, c.handle, "semantic output failed: " + n.error().message());
        break;
      }
      // End of file right after a newline ends quietly. End of file in the middle of a record is
      // reported as an error.
      if (*n == 0) {
        if (!last_ended_line)
          emit_error(*c.app, kErrorEvent, c.handle,
                     "semantic output failed: semantic JSONL record ended without a newline");
        break;
      }
      start = 0;
      end = *n;
    }
    std::string_view unread(buffer.data() + start, end - start);
    std::string_view piece = unread.substr(0, next_piece_length(unread));
    start += piece.size();
    last_ended_line = piece.back() == '\n';
    // The tracker sees every piece in order. Its answer becomes handoffComplete, and it keeps the
    // shared pending_handoff flag that Registry::send checks.
    const bool complete = tracker.take(piece);

    std::string payload;
    // This reserves room for the prefix, up to four characters per byte of the piece, and the
    // remaining fields.
    payload.reserve(prefix.size() + piece.size() * 4 + 80);
    payload += prefix;
    json::append_unsigned(payload, sequence);
    payload += complete ? ",\"handoffComplete\":true" : ",\"handoffComplete\":false";
    payload += last_ended_line ? ",\"recordEnd\":true,\"bytes\":" : ",\"recordEnd\":false,\"bytes\":";
    json::append_byte_array(payload, piece);
    payload += '}';
    // The sequence is marked pending before the emit, so an acknowledgment that comes back at once
    // already finds it pending.
    c.acks.set_pending(sequence);
    if (auto sent = c.app->emit("semantic://output", std::move(payload)); !sent) {
      emit_error(*c.app, kErrorEvent, c.handle, "semantic output could not be delivered: " + sent.error());
      break;
    }
    // Stopped ends the loop quietly because the worker is stopping. Any other outcome except
    // Acknowledged, such as no acknowledgment within ack_timeout, is reported.
    AckWait outcome = c.acks.wait(*c.stop, c.timings.ack_poll, c.timings.ack_timeout, sequence);
    if (outcome == AckWait::Stopped) break;
    if (outcome != AckWait::Acknowledged) {
      emit_error(*c.app, kErrorEvent, c.handle, "semantic output acknowledgment failed");
      break;
    }
    // This stops before the increment would wrap the sequence to 0.
    if (sequence == std::numeric_limits<uint64_t>::max()) {
      emit_error(*c.app, kErrorEvent, c.handle, "semantic output sequence exhausted");
      break;
    }
    ++sequence;
  }
  // Every way out of the loop clears the pending sequence and closes the read end.
  c.acks.clear_pending();
  c.out.reset();
}

// Lines come out of the StderrLines splitter. On a read error this returns without calling finish,
// so any unfinished line is not sent.
void read_errors(common::UniqueFd err, std::shared_ptr<common::ReadWake> wake, Uuid handle, AppHandle* app,
                 const std::atomic<bool>& stop) {
  // A page that lags holds the reader up, and so the child on its full pipe.
  // A stopping worker's lines that find no room go nowhere.
  StderrLines lines([&](std::string text) {
    if (app->wait_for_page(stop)) emit_error(*app, kErrorEvent, handle, text);
  });
  std::string buffer(kSemanticReadBuffer, '\0');
  for (;;) {
    auto n = wake->read(err.get(), buffer.data(), buffer.size());
    if (!n) {
      emit_error(*app, kErrorEvent, handle, "semantic diagnostics failed: " + n.error().message());
      return;
    }
    if (*n == 0) break;
    lines.feed(std::string_view(buffer.data(), *n));
  }
  lines.finish();
}

// With an exit code 0 this gives {"handle":"…","code":0,"signal":null}, and with signal 9 it gives
// "code":null,"signal":9. With no status, or a status showing neither, both fields are null.
std::string exit_event_json(const Uuid& handle, const std::optional<common::ExitStatus>& status) {
  std::string out = "{\"handle\":\"" + handle.canonical() + "\",\"code\":";
  if (status && status->exited) {
    out += std::to_string(status->code) + ",\"signal\":null}";
  } else if (status && status->signal != 0) {
    out += "null,\"signal\":" + std::to_string(status->signal) + "}";
  } else {
    out += "null,\"signal\":null}";
  }
  return out;
}

// This is moved into the worker thread. The child stays inside guard until run_worker releases it.
struct WorkerContext {
  ChildGuard guard;
  common::Receiver<Control> control;
  OutputAcknowledgments acks;
  std::shared_ptr<std::atomic<bool>> pending_handoff;
  std::shared_ptr<std::atomic<bool>> stop;
  Uuid handle;
  Uuid session;
  AppHandle* app;
  Timings timings;
};

void run_worker(WorkerContext& w) {
  name_this_thread("sw-", w.handle);
  // A child that closed its input makes our write fail with EPIPE; the
  // signal stays pending on this thread and is gone with it.
  common::block_sigpipe_on_this_thread();

  // From here this thread alone must kill or reap the child, on every path.
  common::Child child = w.guard.release();
  common::UniqueFd input = std::move(child.stdin_fd);
  AppHandle& app = *w.app;
  std::optional<common::ExitStatus> status;

  auto output_finished = std::make_shared<std::atomic<bool>>(false);
  auto out_wake = common::ReadWake::make();
  auto err_wake = common::ReadWake::make();
  std::thread out_reader, err_reader;
  // If either wake cannot be made, no reader starts and the child is killed at once.
  if (out_wake && err_wake) {
    try {
      // Exceptions from read_output are swallowed, but output_finished is still set so the worker
      // loop ends and kills the child.
      out_reader =
          std::thread([c = OutputContext{std::move(child.stdout_fd), *out_wake, std::move(w.acks), w.pending_handoff,
                                         w.stop, output_finished, w.handle, w.session, w.app, w.timings}]() mutable {
            try {
              read_output(c);
            } catch (...) {
            }
            c.output_finished->store(true);
          });
      err_reader = std::thread([err = std::move(child.stderr_fd), wake = *err_wake, handle = w.handle, app = w.app,
                                stop = w.stop]() mutable {
        try {
          read_errors(std::move(err), std::move(wake), handle, app, *stop);
        } catch (...) {
        }
      });
    } catch (const std::system_error& e) {
      // If only the stderr thread failed to start, the output reader is already running. The
      // joinable check below kills the child and the later join waits for that reader.
      emit_error(app, kErrorEvent, w.handle,
                 "semantic worker could not start a reader: " + common::os_error_text(e.code().value()));
    }
  }
  if (!out_reader.joinable() || !err_reader.joinable()) {
    status = kill_and_reap(child, kChildName);
  } else {
    // Closing the input lets the child see end of input. Its exit is polled until close_grace runs
    // out or a check fails, and then the group is killed. A failed kill yields a default
    // ExitStatus, which callers keep only when it shows an exit or a signal.
    auto graceful_close = [&] {
      input.reset();
      const auto deadline = std::chrono::steady_clock::now() + w.timings.close_grace;
      for (;;) {
        auto check = child.try_wait();
        if (check && *check) return **check;
        if (!check || std::chrono::steady_clock::now() >= deadline) break;
        // The min keeps the last sleep from passing the deadline. With control_poll at 40 ms and
        // 15 ms left, it sleeps 15 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            w.timings.control_poll, deadline - std::chrono::steady_clock::now()));
      }
      auto killed = kill_and_reap(child, kChildName);
      return killed ? *killed : common::ExitStatus{};
    };
    // Each pass waits up to control_poll for one message and then checks the child and the output
    // reader. An exit is therefore noticed within about one poll even when no messages arrive, and
    // a Probe only triggers these checks.
    for (;;) {
      auto message = w.control.recv_for(w.timings.control_poll);
      // Disconnected means the senders are gone, which is treated like Close.
      if (message.status == common::RecvStatus::Disconnected ||
          (message.status == common::RecvStatus::Value && message.value->kind == Control::Close)) {
        auto s = graceful_close();
        if (s.exited || s.signal != 0) status = s;
        break;
      }
      if (message.status == common::RecvStatus::Value && message.value->kind == Control::Send) {
        // The input was made non-blocking in spawn, so this write waits in control_poll slices and
        // can end early on the stop flag.
        auto written = common::write_all_bounded(input.get(), message.value->line, *w.stop, w.timings.control_poll);
        if (!written) {
          emit_error(app, kErrorEvent, w.handle, "semantic input failed: " + written.error().message());
          input.reset();
          status = kill_and_reap(child, kChildName);
          break;
        }
        if (*written == common::WriteOutcome::Stopped) {  // a close is on its way
          auto s = graceful_close();
          if (s.exited || s.signal != 0) status = s;
          break;
        }
      }
      auto check = child.try_wait();
      if (!check) {
        emit_error(app, kErrorEvent, w.handle, "semantic process check failed: " + check.error().message());
        status = kill_and_reap(child, kChildName);
        break;
      }
      if (*check) {
        status = **check;
        break;
      }
      // Once output has ended, nothing reads the child's stdout any more, so a child still running
      // is killed. The acquire load pairs with the reader's store.
      if (output_finished->load(std::memory_order_acquire)) {
        status = kill_and_reap(child, kChildName);
        break;
      }
    }
  }
  // The loop can end with the input still open, for example after the child exits on its own.
  input.reset();
  // The child is reaped: whoever else still holds its pipes is not waited for.
  if (out_wake) (*out_wake)->give_up_after(w.timings.orphan_grace);
  if (err_wake) (*err_wake)->give_up_after(w.timings.orphan_grace);
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  // A re-open that follows the exit event must find this worker stale.
  w.control.reset();
  (void)app.emit("semantic://exit", exit_event_json(w.handle, status));
}

// Destroying an Entry stops its worker, and any failure is ignored.
class Entry {
 public:
  Entry(common::Sender<Control> control, OutputAcknowledger acks, std::shared_ptr<std::atomic<bool>> pending_handoff,
        Uuid session, EntryWorker worker)
      : control_(std::move(control)),
        acks_(std::move(acks)),
        pending_handoff_(std::move(pending_handoff)),
        session_(session),
        worker_(std::move(worker)) {}
  ~Entry() { (void)stop(); }

  const Uuid& session() const { return session_; }
  // Returns true only if the control channel accepted the message. After the worker resets its
  // receiver, this reports the worker as stale.
  bool probe() { return control_.try_send({Control::Probe, {}}) == common::TrySend::Sent; }
  bool handoff_pending() const { return pending_handoff_->load(std::memory_order_acquire); }
  std::expected<void, DesktopError> send(std::string line) {
    // If the channel does not take the line, the call fails as terminal_stopped.
    if (control_.try_send({Control::Send, std::move(line)}) != common::TrySend::Sent)
      return std::unexpected(DesktopError::terminal_stopped());
    return {};
  }
  OutputAcknowledger& acks() { return acks_; }
  std::expected<void, DesktopError> stop() {
    // Close is sent inside the callback handed to EntryWorker::stop, and its try_send result is
    // ignored.
    return worker_.stop([&] { (void)control_.try_send({Control::Close, {}}); });
  }

 private:
  common::Sender<Control> control_;
  OutputAcknowledger acks_;
  std::shared_ptr<std::atomic<bool>> pending_handoff_;
  Uuid session_;
  EntryWorker worker_;
};

std::expected<std::unique_ptr<Entry>, DesktopError> spawn(const Uuid& handle, const Uuid& session,
                                                          const SessionLaunch& launch, AppHandle& app,
                                                          const Timings& timings) {
  common::SpawnOptions options;
  // The session's CLI arguments get "--presentation semantic_rpc" appended. All three streams are
  // pipes, and the child starts in a new process group.
  options.argv = session_cli_argv(launch, session);
  options.argv.push_back("--presentation");
  options.argv.push_back("semantic_rpc");
  options.working_directory = launch.directory;
  options.stdin_mode = common::StreamMode::Pipe;
  options.stdout_mode = common::StreamMode::Pipe;
  options.stderr_mode = common::StreamMode::Pipe;
  options.new_process_group = true;
  // A worker must not outlive an app that was killed outright.
  options.die_with_parent = true;
  auto started = common::spawn(options);
  if (!started) return std::unexpected(DesktopError::terminal_setup(started.error().message()));
  ChildGuard guard(std::move(*started), kChildName);
  // This names the first missing pipe, checked in the order stdin, stdout, stderr.
  const char* missing = !guard->stdin_fd    ? "stdin"
                        : !guard->stdout_fd ? "stdout"
                        : !guard->stderr_fd ? "stderr"
                                            : nullptr;
  if (missing != nullptr)
    return std::unexpected(DesktopError::terminal_setup(std::string("semantic ") + missing + " missing"));
  // write_all_bounded in the worker relies on this non-blocking input to wait in slices.
  if (auto r = common::set_nonblocking(guard->stdin_fd.get()); !r)
    return std::unexpected(DesktopError::terminal_setup(r.error().message()));

  // The acknowledger goes to the Entry, and the acknowledgments move through the worker context
  // into the output reader.
  auto [acknowledger, acknowledgments] = output_acknowledgment_channel();
  auto pending_handoff = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [control_tx, control_rx] = common::channel<Control>();
  auto worker_panicked = std::make_shared<std::atomic<bool>>(false);
  std::thread worker;
  try {
    // A throw in the worker sets worker_panicked, and EntryWorker receives that flag with its
    // message.
    worker = start_guarded(
        worker_panicked,
        [w = WorkerContext{std::move(guard), std::move(control_rx), std::move(acknowledgments), pending_handoff, stop,
                           handle, session, &app, timings}]() mutable { run_worker(w); });
  } catch (const std::system_error& e) {
    return std::unexpected(DesktopError::terminal_setup(common::os_error_text(e.code().value())));
  }
  // The same stop flag goes to EntryWorker and into the worker context, so both sides see it.
  return std::make_unique<Entry>(std::move(control_tx), std::move(acknowledger), pending_handoff, session,
                                 EntryWorker(stop, std::move(worker), worker_panicked, "semantic worker panicked"));
}

}  // namespace

// The timings are copied into every spawn, and from there into each worker and its output reader.
struct Registry::State {
  Timings timings;
  RegistryCore<Entry> core;
};

Registry::Registry(Timings timings) : state_(std::make_unique<State>()) { state_->timings = timings; }

Registry::~Registry() { (void)shutdown_all(); }

// The session id is parsed and its launch is prepared before RegistryCore is involved.
// RegistryCore passes the handle it chose to spawn.
std::expected<OpenResponse, DesktopError> Registry::open(AppHandle& app, const OpenRequest& request) {
  auto session = parse_uuid_field("sessionId", request.session_id);
  if (!session) return std::unexpected(session.error());
  auto launch = prepare_session(app, *session);
  if (!launch) return std::unexpected(launch.error());
  auto handle =
      state_->core.open(*session, [&](const Uuid& h) { return spawn(h, *session, *launch, app, state_->timings); });
  if (!handle) return std::unexpected(handle.error());
  return OpenResponse{handle->canonical()};
}

// The checks run in order: the handle, a type present, the type in kCommandTypes, the size limit,
// and then the entry's handoff state. The newline is added after the size check, so a sent line
// can be one byte over kSemanticLineLimit.
std::expected<void, DesktopError> Registry::send(const SendRequest& request) {
  auto handle = parse_uuid_field("handle", request.handle);
  if (!handle) return std::unexpected(handle.error());
  if (!request.type) return std::unexpected(DesktopError::invalid_input("command", "must contain a string type"));
  if (std::find(kCommandTypes.begin(), kCommandTypes.end(), *request.type) == kCommandTypes.end()) {
    return std::unexpected(
        DesktopError::invalid_input("command", "unsupported semantic command " + common::quote_text(*request.type)));
  }
  if (request.encoded.size() > kSemanticLineLimit) {
    return std::unexpected(
        DesktopError::invalid_input("command", "must not exceed " + std::to_string(kSemanticLineLimit) + " bytes"));
  }
  std::string line = request.encoded + "\n";
  return state_->core.with_entry(*handle, [&](Entry& entry) -> std::expected<void, DesktopError> {
    // While a handoff is pending, "prompt" and "abort" are refused, while "get_state" and
    // "get_messages" are still sent.
    if (entry.handoff_pending() && !is_reconciliation(*request.type)) {
      return std::unexpected(
          DesktopError::invalid_input("command", "handoff is pending; only state reconciliation is allowed"));
    }
    return entry.send(std::move(line));
  });
}

std::expected<void, DesktopError> Registry::acknowledge(const AckRequest& request) {
  auto handle = parse_uuid_field("handle", request.handle);
  if (!handle) return std::unexpected(handle.error());
  // The sequence goes to this entry's OutputAcknowledger, and whether it matches is decided there.
  return state_->core.with_entry(*handle, [&](Entry& entry) { return entry.acks().acknowledge(request.sequence); });
}

std::expected<void, DesktopError> Registry::close(const HandleRequest& request) {
  auto handle = parse_uuid_field("handle", request.handle);
  if (!handle) return std::unexpected(handle.error());
  return state_->core.close(*handle);
}

// The destructor also calls this and ignores its result.
std::expected<void, DesktopError> Registry::shutdown_all() { return state_->core.shutdown_all(); }

}  // namespace verdanook::desktop::semantic
