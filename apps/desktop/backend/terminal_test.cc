/*
 * Tests for TerminalRegistry that run a fake session CLI from a temporary state root, with
 * RecordingApp recording every emitted event. Most tests use quick() timings and auto_ack, which
 * acknowledges each output event from inside the emit callback so output keeps flowing; the
 * acknowledgement tests ack by hand or not at all. A test opens a session to get a handle, matches
 * output and exit events by that handle, and reads the child's recorded invocation to check how it
 * was started. The last tests cover the order of input checks, request parsing, and the
 * dispatcher's exit path.
 */
#include "apps/desktop/backend/terminal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/desktop/backend/dispatcher.h"
#include "testing/registry_fixture.h"

namespace verdanook::desktop {
namespace {

using namespace testing;
using ::verdanook::testing::kPatience;

// Short waits for the tests that do not test a limit.
TerminalTimings quick() {
  TerminalTimings t;
  // Only the acknowledgement limit is stretched to the test patience, so a busy machine does not
  // end a terminal that is not testing that limit; the other waits keep their defaults.
  t.ack_timeout = std::chrono::milliseconds(kPatience);
  return t;
}

class TerminalTest : public ::testing::Test {
 protected:
  StateRoot state;
  RecordingApp app{state.env()};

  // Acknowledges every output event as it is emitted.
  void auto_ack(TerminalRegistry& registry) {
    // Runs for each emitted event and acknowledges it at once with that event's handle and
    // sequence; an acknowledgement error is ignored here rather than failing the test.
    app.on_emit = [&registry](const Event& e) {
      if (e.name != "terminal://output") return;
      (void)registry.acknowledge({field_json(e.payload, "handle"), sequence_of(e)});
    };
  }
  // Takes rows before columns, but the request is built as {session, columns, rows}:
  // open(registry, session, 30, 100) asks for 100 columns and 30 rows. On failure the expectation
  // records the error and the handle is empty.
  std::string open(TerminalRegistry& registry, const common::Uuid& session, uint16_t rows = 24, uint16_t cols = 80) {
    auto r = registry.open(app, {session.canonical(), cols, rows});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->handle : "";
  }
  // Joins the bytes of this handle's output events in emission order without waiting, so it is
  // only meaningful once the exit event has been seen.
  std::string output_of(const std::string& handle) {
    std::string out;
    for (const auto& e : named(app.events(), "terminal://output", handle)) out += bytes_of(e);
    return out;
  }
  bool output_contains(const std::string& handle, std::string_view text) {
    // Rebuilds the whole output each time the event list is checked, because the text may be split
    // across batches.
    return app.wait_for([&](const std::vector<Event>& es) {
      std::string out;
      for (const auto& e : named(es, "terminal://output", handle)) out += bytes_of(e);
      return out.find(text) != std::string::npos;
    });
  }
  // Waits for the exit event and returns the payload of the last one, or an empty string if none
  // arrived.
  std::string exit_of(const std::string& handle) {
    EXPECT_TRUE(app.wait_for_event("terminal://exit", handle));
    auto exits = named(app.events(), "terminal://exit", handle);
    return exits.empty() ? "" : exits.back().payload;
  }
};

TEST_F(TerminalTest, EchoesInRawModeAndStartsTheChildWithItsArgumentsFolderAndTerminal) {
  TerminalRegistry registry(quick());
  auto_ack(registry);
  auto session = state.add_session("{}");
  std::string handle = open(registry, session, 30, 100);
  ASSERT_TRUE(output_contains(handle, "READY"));
  // The \x01 control byte and the non-ASCII letter must come back unchanged, which the test relies
  // on to show raw mode.
  ASSERT_TRUE(registry.write({handle, "hello\x01wörld"}));
  EXPECT_TRUE(output_contains(handle, "hello\x01wörld"));

  std::string inv = state.invocation(session);
  // Expected argv: the fake CLI path, the state root, "start" with the session id, then the
  // harness and guest bridge taken from the test environment.
  const std::string argv = std::string("[\"") + VERDANOOK_FAKE_SESSION_CLI + "\",\"--state-dir\",\"" + state.root() +
                           "\",\"start\",\"" + session.canonical() + "\",\"--harness\",\"" +
                           state.env().at("VERDANOOK_HARNESS") + "\",\"--guest-bridge\",\"" +
                           state.env().at("VERDANOOK_GUEST_BRIDGE") + "\"]";
  EXPECT_NE(inv.find("\"argv\":" + argv), std::string::npos) << inv;
  EXPECT_NE(inv.find("\"cwd\":\"" + state.session_dir(session) + "\""), std::string::npos) << inv;
  // The child must see a terminal of the requested size, lead both its process group and its
  // session, have default SIGPIPE handling, an empty signal mask and no extra open descriptors.
  for (std::string fact : {"\"TERM\":\"xterm-256color\"", "\"COLORTERM\":\"truecolor\"", "\"isatty\":true",
                           "\"rows\":30,\"columns\":100", "\"group_leader\":true", "\"session_leader\":true",
                           "\"sigpipe_default\":true", "\"mask_empty\":true", "\"extra_fds\":0"}) {
    EXPECT_NE(inv.find(fact), std::string::npos) << fact << " in " << inv;
  }
  // The child's SHELL must not be recorded as null.
  EXPECT_EQ(inv.find("\"SHELL\":null"), std::string::npos) << inv;

  ASSERT_TRUE(registry.close({handle}));
  // close returns after the exit event, which is the terminal's last.
  auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "terminal://exit");
  // Closing a running terminal kills the child, so the exit reports signal "Killed"; a second
  // close finds no terminal.
  EXPECT_EQ(field_json(events.back().payload, "signal"), "Killed");
  EXPECT_EQ(registry.close({handle}).error(), DesktopError::terminal_not_found());
}

TEST_F(TerminalTest, ResizeReachesTheChild) {
  TerminalRegistry registry(quick());
  auto_ack(registry);
  std::string handle = open(registry, state.add_session("{}"));
  ASSERT_TRUE(output_contains(handle, "READY"));
  // The fake CLI reports rows before columns, so 120 columns and 40 rows appear as "SIZE 40 120".
  ASSERT_TRUE(registry.resize({handle, 120, 40}));
  EXPECT_TRUE(output_contains(handle, "SIZE 40 120"));
}

TEST_F(TerminalTest, BurstArrivesWholeInBoundedEventsOneInFlight) {
  TerminalRegistry registry(quick());
  // 1 MiB = 1048576 bytes. With at most 524288 bytes per event there are at least two events, and
  // each one waits about 100 ms for its acknowledgement.
  constexpr size_t kSize = 1 << 20;
  // A slow page: each event is acknowledged 100 ms after it arrived.
  std::vector<std::chrono::steady_clock::time_point> acked_at;
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<uint64_t> arrived;
  // Records only the sequence under the mutex; the page thread does the slow acknowledgement, so
  // the emit callback never blocks.
  app.on_emit = [&](const Event& e) {
    if (e.name != "terminal://output") return;
    std::lock_guard lock(mutex);
    arrived.push_back(sequence_of(e));
  };
  std::string handle = open(registry, state.add_session("{\"burst\":" + std::to_string(kSize) + "}"));
  std::thread page([&] {
    size_t seen = 0;
    while (!done) {
      std::optional<uint64_t> next;
      {
        std::lock_guard lock(mutex);
        if (arrived.size() > seen) next = arrived[seen];
      }
      if (!next) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::this_thread::sleep_for(100ms);
      // acked_at is written only by the page thread and read after join, so it needs no lock.
      acked_at.push_back(std::chrono::steady_clock::now());
      ASSERT_TRUE(registry.acknowledge({handle, *next}));
      ++seen;
    }
  });
  std::string exit = exit_of(handle);
  done = true;
  page.join();
  EXPECT_EQ(field_json(exit, "code"), "0");
  EXPECT_EQ(field_json(exit, "signal"), "null");

  auto outputs = named(app.events(), "terminal://output", handle);
  std::string all;
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(sequence_of(outputs[i]), i + 1);
    std::string bytes = bytes_of(outputs[i]);
    EXPECT_GE(bytes.size(), 1u);
    EXPECT_LE(bytes.size(), 524288u);
    if (i > 0) {
      // Event i+1 must not be emitted before event i was acknowledged, which is what one event in
      // flight means.
      EXPECT_GE(outputs[i].at, acked_at[i - 1]) << "event " << i + 1 << " before ack " << i;
    }
    all += bytes;
  }
  ASSERT_EQ(all.size(), kSize);
  for (size_t i = 0; i < kSize; ++i) {
    // The burst sends byte i as i % 251; for example byte 251 must be 0.
    if (all[i] != static_cast<char>(i % 251)) FAIL() << "byte " << i;
  }
}

TEST_F(TerminalTest, UnacknowledgedOutputEndsTheTerminalAtFiveSeconds) {
  // Default timings and no acknowledgement, so the first output event waits the full 5000 ms.
  TerminalRegistry registry;  // the real limit
  auto session = state.add_session("{}");
  std::string handle = open(registry, session);
  std::string exit = exit_of(handle);
  auto events = app.events();
  auto errors = named(events, "terminal://error", handle);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(field_json(errors[0].payload, "message"), "terminal output acknowledgment timed out");
  EXPECT_EQ(events.back().name, "terminal://exit");
  pid_t pid = std::stoi(field_json(state.invocation(session), "pid"));
  EXPECT_TRUE(process_gone(pid));
  // Ended, not removed: the commands say so.
  EXPECT_EQ(registry.write({handle, "x"}).error(), DesktopError::terminal_stopped());
  EXPECT_EQ(registry.acknowledge({handle, 1}).error(), DesktopError::terminal_ack_unexpected(1));
  EXPECT_TRUE(registry.close({handle}));
}

TEST_F(TerminalTest, ExitStatuses) {
  struct Case {
    const char* shell;
    const char* code;
    const char* signal;
  } cases[] = {{"exit 3", "3", "null"}, {"kill -TERM $$", "1", "Terminated"}, {"kill -KILL $$", "1", "Killed"}};
  TerminalRegistry registry(quick());
  auto_ack(registry);
  for (const Case& c : cases) {
    std::string handle = open(registry, state.add_session(std::string("{\"shell\":\"") + c.shell + "\"}"));
    std::string exit = exit_of(handle);
    EXPECT_EQ(field_json(exit, "code"), c.code) << c.shell;
    EXPECT_EQ(field_json(exit, "signal"), c.signal) << c.shell;
  }
}

TEST_F(TerminalTest, ReopenRightAfterTheExitEventSucceeds) {
  TerminalRegistry registry(quick());
  auto_ack(registry);
  auto session = state.add_session("{\"shell\":\"exit 0\"}");
  std::string previous;
  // Ten opens of one session, each made right after the previous exit event, must all succeed.
  // Once the next terminal's exit has been seen, closing the previous handle reports not found.
  for (int i = 0; i < 10; ++i) {
    std::string handle = open(registry, session);
    ASSERT_FALSE(handle.empty());
    exit_of(handle);
    if (!previous.empty()) {
      EXPECT_EQ(registry.close({previous}).error(), DesktopError::terminal_not_found());
    }
    previous = handle;
  }
}

TEST_F(TerminalTest, SecondOpenOfARunningSessionIsRefused) {
  TerminalRegistry registry(quick());
  auto_ack(registry);
  auto session = state.add_session("{}");
  std::string handle = open(registry, session);
  // Arguments are {id, 80, 24}, meaning 80 columns and 24 rows. The error carries the canonical
  // session id.
  EXPECT_EQ(registry.open(app, {session.canonical(), 80, 24}).error(),
            DesktopError::session_already_open(session.canonical()));
  EXPECT_TRUE(registry.close({handle}));
}

TEST_F(TerminalTest, CloseIsBoundedWithAnOrphanHoldingTheTerminal) {
  TerminalRegistry registry(quick());
  auto_ack(registry);
  auto session =
      state.add_session("{\"shell\":\"setsid sleep 120 & echo $! > orphan.pid; echo started; exec sleep 120\"}");
  std::string handle = open(registry, session);
  ASSERT_TRUE(output_contains(handle, "started"));
  auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(registry.close({handle}));
  // Close must return well before the orphan's 120 s run; the orphan is then killed by hand.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kPatience);  // the orphan lives for 120 s
  std::string pid = ::verdanook::testing::read_file(state.session_dir(session) + "/orphan.pid");
  ::kill(std::stoi(pid), SIGKILL);
}

TEST_F(TerminalTest, CloseIsBoundedWhileTheChildNeverReads) {
  TerminalRegistry registry(quick());
  auto_ack(registry);
  auto session = state.add_session("{\"never_read\":true}");
  std::string handle = open(registry, session);
  state.invocation(session);
  // The fake never reads its input; two 64 KiB writes (the maximum per write) are accepted, and
  // close must still return.
  ASSERT_TRUE(registry.write({handle, std::string(65536, 'x')}));
  ASSERT_TRUE(registry.write({handle, std::string(65536, 'y')}));
  EXPECT_TRUE(registry.close({handle}));
}

TEST_F(TerminalTest, PipelinesInsideEndQuietly) {
  TerminalRegistry registry(quick());
  auto_ack(registry);
  std::string handle = open(registry, state.add_session("{\"shell\":\"yes | head -1; echo done\"}"));
  exit_of(handle);
  std::string out = output_of(handle);
  // The "\r\n" shows the terminal's newline translation. With SIGPIPE at its default, yes ends
  // without any "Broken pipe" message once head exits.
  EXPECT_NE(out.find("y\r\ndone"), std::string::npos) << out;
  EXPECT_EQ(out.find("Broken pipe"), std::string::npos) << out;
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

TEST_F(TerminalTest, AcknowledgementsCountOnlyForTheEventInFlight) {
  TerminalRegistry registry(quick());
  std::string handle = open(registry, state.add_session("{}"));
  ASSERT_TRUE(app.wait_for_event("terminal://output", handle));
  // With event 1 in flight, acknowledging 2 is a mismatch (given 2, expected 1); acknowledging 1
  // succeeds, and repeating it is unexpected.
  EXPECT_EQ(registry.acknowledge({handle, 2}).error(), DesktopError::terminal_ack_mismatch(2, 1));
  EXPECT_TRUE(registry.acknowledge({handle, 1}));
  EXPECT_EQ(registry.acknowledge({handle, 1}).error(), DesktopError::terminal_ack_unexpected(1));
  EXPECT_TRUE(registry.close({handle}));
}

TEST(TerminalValidation, ChecksInOrder) {
  StateRoot state;
  RecordingApp app{state.env()};
  TerminalRegistry registry;
  const std::string id = common::Uuid::new_v7().canonical();
  auto invalid = [](std::string field, std::string text) { return DesktopError::invalid_input(field, text); };
  struct OpenCase {
    std::string session;
    uint16_t columns, rows;
    DesktopError expected;
  } opens[] = {
      {"nope", 80, 24, invalid("sessionId", "must be a UUID")},
      {id, 19, 24, invalid("columns", "must be between 20 and 500")},
      {id, 501, 3, invalid("columns", "must be between 20 and 500")},
      {id, 80, 3, invalid("rows", "must be between 4 and 240")},
      {id, 80, 241, invalid("rows", "must be between 4 and 240")},
      // In range, but no such session.
      {id, 20, 4, DesktopError::session_state("")},
  };
  for (const auto& c : opens) {
    auto r = registry.open(app, {c.session, c.columns, c.rows});
    ASSERT_FALSE(r);
    // A missing session is matched by error kind only.
    if (c.expected.kind() == DesktopError::Kind::SessionState) {
      EXPECT_EQ(r.error().kind(), c.expected.kind());
    } else {
      EXPECT_EQ(r.error(), c.expected) << r.error().message();
    }
  }
  const std::string handle = common::Uuid::new_v7().canonical();
  const std::string three_byte = "€";
  std::string fits, over;
  // "€" is 3 UTF-8 bytes: 21845 of them make 65535 bytes, which fits; one more makes 65538, which
  // is over the limit.
  for (int i = 0; i < 21845; ++i) fits += three_byte;
  over = fits + three_byte;
  EXPECT_EQ(registry.write({"x", "a"}).error(), invalid("handle", "must be a UUID"));
  EXPECT_EQ(registry.write({handle, ""}).error(), invalid("data", "must contain 1 to 65536 UTF-8 bytes"));
  EXPECT_EQ(registry.write({handle, over}).error(), invalid("data", "must contain 1 to 65536 UTF-8 bytes"));
  EXPECT_EQ(registry.write({handle, std::string(65537, 'a')}).error(),
            invalid("data", "must contain 1 to 65536 UTF-8 bytes"));
  EXPECT_EQ(registry.write({handle, fits}).error(), DesktopError::terminal_not_found());
  EXPECT_EQ(registry.write({handle, std::string(65536, 'a')}).error(), DesktopError::terminal_not_found());
  // Columns 500 is in range, so the 241 rows are reported.
  EXPECT_EQ(registry.resize({handle, 500, 241}).error(), invalid("rows", "must be between 4 and 240"));
  EXPECT_EQ(registry.resize({handle, 500, 240}).error(), DesktopError::terminal_not_found());
  // For acknowledge the sequence is checked before the handle, unlike write, where the handle is
  // checked first.
  EXPECT_EQ(registry.acknowledge({"bad", 0}).error(), invalid("sequence", "must be greater than zero"));
  EXPECT_EQ(registry.acknowledge({"bad", 1}).error(), invalid("handle", "must be a UUID"));
  EXPECT_EQ(registry.close({"bad"}).error(), invalid("handle", "must be a UUID"));
}

TEST(TerminalRequests, ReadObjectsAndArraysIgnoringUnknownKeys) {
  // Object keys may come in any order and unknown keys are skipped; the array form is positional,
  // for example ["h",3] gives handle "h" and sequence 3.
  auto doc = json::parse(R"({"rows":24,"sessionId":"s","columns":80,"extra":[1]})");
  auto open = read_terminal_open_request(*doc);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->session_id, "s");
  EXPECT_EQ(open->columns, 80);
  auto arr = json::parse(R"(["h",3])");
  auto ack = read_terminal_ack_request(*arr);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->sequence, 3u);
  // Refused at read time: a repeated key, a missing key, and an array that is too short.
  for (const char* bad : {R"({"handle":"h","handle":"h","data":"x"})", R"({"handle":"h"})", R"(["h"])"}) {
    auto d = json::parse(bad);
    EXPECT_FALSE(read_terminal_write_request(*d)) << bad;
  }
  // 65536 does not fit the uint16_t columns field, so reading fails before any range check.
  auto big = json::parse(R"({"sessionId":"s","columns":65536,"rows":1})");
  EXPECT_FALSE(read_terminal_open_request(*big));
}

// The app's exit stops every terminal and semantic worker through the
// command table; the second exit event finds both registries empty.
TEST(DispatcherExit, StopsTerminalsAndSemanticWorkers) {
  StateRoot state;
  RecordingApp app{state.env()};
  auto terminal_session = state.add_session("{}");
  Dispatcher dispatcher(app);
  // Sends the request wrapped as {"request": …} and takes the handle from the reply's JSON.
  auto open = [&](std::string_view command, std::string request) {
    std::optional<Reply> reply;
    EXPECT_TRUE(dispatcher.dispatch(command, R"({"request":)" + request + "}", [&](Reply r) { reply = std::move(r); }));
    EXPECT_TRUE(reply && reply->ok) << (reply ? reply->json : "no reply");
    return reply ? field_json(reply->json, "handle") : "";
  };
  // One session may have a terminal and a semantic worker at once.
  const std::string id = terminal_session.canonical();
  std::string terminal = open("terminal_open", R"({"sessionId":")" + id + R"(","columns":80,"rows":24})");
  std::string worker = open("semantic_open", R"({"sessionId":")" + id + R"("})");
  ASSERT_TRUE(app.wait_for_event("terminal://output", terminal));  // running
  // Once this returns, each open terminal and worker has emitted exactly one exit event.
  dispatcher.run_event(Dispatcher::RunEvent::ExitRequested);
  auto events = app.events();
  EXPECT_EQ(named(events, "terminal://exit", terminal).size(), 1u);
  EXPECT_EQ(named(events, "semantic://exit", worker).size(), 1u);
  dispatcher.run_event(Dispatcher::RunEvent::Exit);
  // The second exit adds no events because both registries are already empty.
  EXPECT_EQ(app.events().size(), events.size());
}

}  // namespace
}  // namespace verdanook::desktop
