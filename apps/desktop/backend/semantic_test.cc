/*
 * Tests the semantic worker registry end to end against a scripted session CLI, and tests
 * HandoffTracker and next_piece_length directly. Each session's scenario names the bytes the child
 * writes to stdout and stderr, plus flags such as exit_after_output, ignore_eof and grandchild.
 * The SemanticTest fixture holds a state root and a recording app, with helpers that open a
 * worker, build a send request, and wait for exit and error events.
 */
#include "apps/desktop/backend/semantic.h"

#include <gtest/gtest.h>

#include <atomic>

#include "apps/desktop/backend/semantic_lines.h"
#include "common/json_write.h"
#include "testing/registry_fixture.h"

namespace verdanook::desktop::semantic {
namespace {

using namespace ::verdanook::desktop::testing;
using ::verdanook::testing::kPatience;

// Only the acknowledgment timeout is shortened to kPatience; the other timings keep their
// defaults.
Timings quick() {
  Timings t;
  t.ack_timeout = std::chrono::milliseconds(kPatience);
  return t;
}

// Produces a "key":[…] fragment to be placed inside a scenario object.
std::string scenario_text(std::string_view key, std::string_view text) {
  std::string out = "\"" + std::string(key) + "\":";
  // Bytes as an array: the text need not be UTF-8.
  common::json::append_byte_array(out, text);
  return out;
}

class SemanticTest : public ::testing::Test {
 protected:
  StateRoot state;
  RecordingApp app{state.env()};

  void auto_ack(Registry& registry) {
    app.on_emit = [&registry](const Event& e) {
      if (e.name != "semantic://output") return;
      (void)registry.acknowledge({field_json(e.payload, "handle"), sequence_of(e)});
    };
  }
  // Returns the handle text, or an empty string after a test failure has been recorded.
  std::string open(Registry& registry, const common::Uuid& session) {
    auto r = registry.open(app, {session.canonical()});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->handle : "";
  }
  // Wraps the command text and the handle into the argument object and reads it the way the
  // registry's command path does.
  SendRequest command(const std::string& handle, const std::string& json_text) {
    auto doc = json::parse(R"({"handle":")" + handle + R"(","command":)" + json_text + "}");
    EXPECT_TRUE(doc);
    auto r = read_send_request(*doc);
    EXPECT_TRUE(r);
    return *r;
  }
  // Waits for the exit event of this handle and returns the payload of the last one.
  std::string exit_of(const std::string& handle) {
    EXPECT_TRUE(app.wait_for_event("semantic://exit", handle));
    auto exits = named(app.events(), "semantic://exit", handle);
    return exits.empty() ? "" : exits.back().payload;
  }
  std::vector<std::string> errors_of(const std::string& handle) {
    std::vector<std::string> out;
    for (const auto& e : named(app.events(), "semantic://error", handle))
      out.push_back(field_json(e.payload, "message"));
    return out;
  }
};

// The command is sent with spaces and unsorted keys. received.jsonl must hold the compact form,
// with "a" before "b" before "type" at every level, é kept as UTF-8 and the newline escaped.
TEST_F(SemanticTest, CommandsReachTheChildAsSortedCompactLines) {
  Registry registry(quick());
  auto_ack(registry);
  auto session = state.add_session("{}");
  std::string handle = open(registry, session);
  ASSERT_TRUE(registry.send(command(handle, R"({"type":"prompt", "b":[1, {"z":null,"a":-2.5e3}],"a":"é\n"})")));
  ASSERT_TRUE(registry.send(command(handle, R"({"type":"get_state"})")));
  ASSERT_TRUE(
      app.wait_for([&](const std::vector<Event>& es) { return !named(es, "semantic://output", handle).empty(); }));
  ASSERT_TRUE(registry.close({handle}));
  EXPECT_EQ(::verdanook::testing::read_file(state.session_dir(session) + "/received.jsonl"),
            "{\"a\":\"é\\n\",\"b\":[1,{\"a\":-2.5e3,\"z\":null}],\"type\":\"prompt\"}\n{\"type\":\"get_state\"}\n");
  // The recorded invocation shows the presentation arguments and spawn options the worker was
  // started with.
  std::string inv = state.invocation(session);
  EXPECT_NE(inv.find("\"--presentation\",\"semantic_rpc\"]"), std::string::npos) << inv;
  EXPECT_NE(inv.find("\"group_leader\":true"), std::string::npos) << inv;
  EXPECT_NE(inv.find("\"extra_fds\":0"), std::string::npos) << inv;
  // The get_state answer is the only stdout line, so there is exactly one output event, with
  // sequence 1 and recordEnd true.
  auto outputs = named(app.events(), "semantic://output", handle);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].payload.substr(0, outputs[0].payload.find(",\"bytes\"")),
            "{\"schemaVersion\":1,\"handle\":\"" + handle + "\",\"sessionId\":\"" + session.canonical() +
                "\",\"sequence\":1,\"handoffComplete\":false,\"recordEnd\":true");
  // Input ended: the fake exits by itself within the grace period.
  EXPECT_EQ(exit_of(handle), "{\"handle\":\"" + handle + "\",\"code\":0,\"signal\":null}");
}

// Every case is a send on the same handle, so a rejected command must leave the worker open for
// the next one.
TEST_F(SemanticTest, SendChecksTheCommand) {
  Registry registry(quick());
  auto_ack(registry);
  std::string handle = open(registry, state.add_session("{}"));
  auto invalid = [](std::string text) { return DesktopError::invalid_input("command", text); };
  struct Case {
    std::string command;
    std::optional<DesktopError> expected;
  } cases[] = {
      {"[1]", invalid("must contain a string type")},
      {"{}", invalid("must contain a string type")},
      {R"({"type":3})", invalid("must contain a string type")},
      {R"({"type":"Prompt"})", invalid("unsupported semantic command \"Prompt\"")},
      {R"({"type":"a\"b"})", invalid("unsupported semantic command \"a\\\"b\"")},
      // {"type":"abort","x":"…"} is 65536 bytes compact.
      {R"({"type":"abort","x":")" + std::string(65536 - 23, 'x') + "\"}", std::nullopt},
      {R"({"type":"abort","x":")" + std::string(65537 - 23, 'x') + "\"}", invalid("must not exceed 65536 bytes")},
  };
  for (const auto& c : cases) {
    auto r = registry.send(command(handle, c.command));
    if (c.expected) {
      ASSERT_FALSE(r) << c.command.substr(0, 40);
      EXPECT_EQ(r.error(), *c.expected) << r.error().message();
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // A handle that is not a UUID is rejected before any lookup.
  EXPECT_EQ(registry.send(command("nope", R"({"type":"abort"})")).error(),
            DesktopError::invalid_input("handle", "must be a UUID"));
  // Sequence 0 is reported as an unexpected acknowledgment, not as invalid input.
  EXPECT_EQ(registry.acknowledge({handle, 0}).error(), DesktopError::terminal_ack_unexpected(0));
  EXPECT_TRUE(registry.close({handle}));
  // The first close removed the entry, so a second close finds nothing.
  EXPECT_EQ(registry.close({handle}).error(), DesktopError::terminal_not_found());
}

// The handoff table: what the worker prints, and which output events carry
// handoffComplete.
TEST_F(SemanticTest, HandoffGatesSendUntilAStateResponseAfterANewGeneration) {
  // The first scenario prints runtime(g1) and then the pending status. Its empty after_get_state
  // adds nothing, so the get_state answer arrives before any new generation is seen.
  Registry registry(quick());
  auto_ack(registry);
  auto session = state.add_session("{}");
  const std::string id = session.canonical();
  // statusText "moving" sets pending; the null in lifted clears it.
  const std::string pending =
      R"({"type":"extension_ui_request","method":"setStatus","statusKey":"verdanook.handoff","statusText":"moving"})"
      "\n";
  const std::string lifted =
      R"({"type":"extension_ui_request","method":"setStatus","statusKey":"verdanook.handoff","statusText":null})"
      "\n";
  auto runtime = [](std::string sid, std::string generation) {
    return R"({"type":"verdanook_runtime","schemaVersion":1,"sessionId":")" + sid + R"(","generation":")" + generation +
           "\"}\n";
  };
  // The same session id in upper case, which the tracker's exact comparison must reject.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string g1 = common::Uuid::new_v7().canonical(), g2 = common::Uuid::new_v7().canonical();
  // Each get_state answer is followed by the scenario's next lines.
  state.set_scenario(session, "{" + scenario_text("stdout", runtime(id, g1) + pending) + "," +
                                  scenario_text("after_get_state", "") + "}");
  std::string handle = open(registry, session);
  auto outputs = [&] { return named(app.events(), "semantic://output", handle); };
  // Two outputs mean both stdout lines, the runtime record and the pending status, have been seen.
  ASSERT_TRUE(
      app.wait_for([&](const std::vector<Event>& es) { return named(es, "semantic://output", handle).size() >= 2; }));
  const DesktopError gated =
      DesktopError::invalid_input("command", "handoff is pending; only state reconciliation is allowed");
  // While pending, prompt and abort are refused, but get_messages and get_state still go through.
  EXPECT_EQ(registry.send(command(handle, R"({"type":"prompt"})")).error(), gated);
  EXPECT_EQ(registry.send(command(handle, R"({"type":"abort"})")).error(), gated);
  EXPECT_TRUE(registry.send(command(handle, R"({"type":"get_messages"})")));
  // No new generation seen yet: the answer does not complete the handoff.
  ASSERT_TRUE(registry.send(command(handle, R"({"type":"get_state"})")));
  ASSERT_TRUE(
      app.wait_for([&](const std::vector<Event>& es) { return named(es, "semantic://output", handle).size() >= 3; }));
  EXPECT_EQ(registry.send(command(handle, R"({"type":"prompt"})")).error(), gated);
  ASSERT_TRUE(registry.close({handle}));
  // No event from the first worker may carry handoffComplete true.
  for (const auto& e : outputs()) EXPECT_EQ(field_json(e.payload, "handoffComplete"), "false");

  // Runtime records that do not count (upper case, another session), then
  // one that does; the next state response completes the handoff.
  struct Row {
    std::string lines;
    bool completes;
  } rows[] = {
      {pending + runtime(upper, g2) + runtime(common::Uuid::new_v7().canonical(), g2), false},
      {pending + runtime(id, g1), false},  // the generation it already had
      {pending + runtime(id, g2), true},
      {pending + runtime(id, g2) + lifted, false},  // lifted without completion
  };
  // Each row uses a fresh registry and worker on the same session. Its stdout always starts with
  // runtime(id, g1), so g1 is the last generation before the row's own lines.
  for (const auto& row : rows) {
    app.on_emit = nullptr;
    state.set_scenario(session, "{" + scenario_text("stdout", runtime(id, g1) + row.lines) + "}");
    Registry r2(quick());
    auto_ack(r2);
    std::string h = open(r2, session);
    // lines counts the row's line feeds plus the leading runtime line, which makes the get_state
    // answer event index lines. For example, row three has two lines, so events 0 to 2 are stdout
    // and event 3 is the answer, the only one that may say true.
    const size_t lines = static_cast<size_t>(std::count(row.lines.begin(), row.lines.end(), '\n')) + 1;
    ASSERT_TRUE(
        app.wait_for([&](const std::vector<Event>& es) { return named(es, "semantic://output", h).size() >= lines; }));
    ASSERT_TRUE(r2.send(command(h, R"({"type":"get_state"})")));
    ASSERT_TRUE(app.wait_for(
        [&](const std::vector<Event>& es) { return named(es, "semantic://output", h).size() >= lines + 1; }));
    auto events = named(app.events(), "semantic://output", h);
    for (size_t i = 0; i < events.size(); ++i) {
      bool expect = row.completes && i == lines;
      EXPECT_EQ(field_json(events[i].payload, "handoffComplete"), expect ? "true" : "false")
          << row.lines << " event " << i;
    }
    // After completion (or lifting) prompts pass again.
    bool open_again = row.completes || row.lines.ends_with(lifted);
    EXPECT_EQ(r2.send(command(h, R"({"type":"prompt"})")).has_value(), open_again) << row.lines;
    ASSERT_TRUE(r2.close({h}));
  }
}

// A 100000-byte line and then an unterminated tail. Outputs must be at most kSemanticReadBuffer
// bytes with consecutive sequences, recordEnd must be true only on pieces ending in a line feed,
// and the tail must produce one error.
TEST_F(SemanticTest, LongLinesArriveInPiecesAndTailsWithoutNewlineAreReported) {
  Registry registry(quick());
  auto_ack(registry);
  std::string line(100000, 'x');
  line += '\n';
  auto session = state.add_session("{" + scenario_text("stdout", line + "tail") + ",\"exit_after_output\":true}");
  std::string handle = open(registry, session);
  exit_of(handle);
  auto outputs = named(app.events(), "semantic://output", handle);
  std::string all;
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::string bytes = bytes_of(outputs[i]);
    EXPECT_LE(bytes.size(), kSemanticReadBuffer);
    EXPECT_EQ(sequence_of(outputs[i]), i + 1);
    EXPECT_EQ(field_json(outputs[i].payload, "recordEnd"), bytes.back() == '\n' ? "true" : "false");
    all += bytes;
  }
  EXPECT_EQ(all, line + "tail");
  EXPECT_EQ(errors_of(handle),
            std::vector<std::string>{"semantic output failed: semantic JSONL record ended without a newline"});
  // The error comes before the exit, and the exit is the last event.
  auto events = app.events();
  EXPECT_EQ(events.back().name, "semantic://exit");
}

// The 70000 e's keep their first 65536 plus the suffix. "two\r\r" loses both carriage returns, the
// blank line is dropped, " kept " keeps its spaces, 0xFF becomes U+FFFD, and the unterminated
// "last" is reported when the stream ends.
TEST_F(SemanticTest, StandardErrorLinesBecomeErrorEvents) {
  Registry registry(quick());
  auto_ack(registry);
  std::string text = std::string(70000, 'e') + "\n" + "two\r\r\n" + "   \n" + " kept \n" + "bad\xff\n" + "last";
  std::string handle =
      open(registry, state.add_session("{" + scenario_text("stderr", text) + ",\"exit_after_output\":true}"));
  exit_of(handle);
  std::vector<std::string> expected = {std::string(65536, 'e') + " [truncated]", "two", " kept ", "bad\xEF\xBF\xBD",
                                       "last"};
  EXPECT_EQ(errors_of(handle), expected);
}

// close ends input and the child ignores that. After the grace period the group is killed, so the
// exit shows a null code and signal 9. 1900 ms leaves room for clock granularity.
TEST_F(SemanticTest, AWorkerThatIgnoresEndOfInputIsKilledAfterTheGrace) {
  Registry registry;  // the real 2 s
  auto_ack(registry);
  std::string handle = open(registry, state.add_session("{\"ignore_eof\":true}"));
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(registry.close({handle}));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1900));
  EXPECT_EQ(exit_of(handle), "{\"handle\":\"" + handle + "\",\"code\":null,\"signal\":9}");
}

// Reading the invocation first makes sure the child has started before close. close must then
// return within kPatience even though the grandchild still holds the output open.
TEST_F(SemanticTest, AGrandchildHoldingOutputDoesNotStallClose) {
  Registry registry(quick());
  auto_ack(registry);
  auto session = state.add_session("{\"grandchild\":true}");
  std::string handle = open(registry, session);
  state.invocation(session);
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(registry.close({handle}));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kPatience);  // the grandchild sleeps 60 s
  EXPECT_EQ(exit_of(handle), "{\"handle\":\"" + handle + "\",\"code\":0,\"signal\":null}");
}

// Five open-and-exit cycles show that a worker which exited frees its session. A second open of a
// live worker is refused, and shutdown_all removes the entry so close finds nothing.
TEST_F(SemanticTest, ReopenAfterExitAndShutdown) {
  Registry registry(quick());
  auto_ack(registry);
  auto session = state.add_session("{\"exit_after_output\":true}");
  for (int i = 0; i < 5; ++i) {
    std::string handle = open(registry, session);
    ASSERT_FALSE(handle.empty());
    exit_of(handle);
  }
  state.set_scenario(session, "{}");
  std::string handle = open(registry, session);
  EXPECT_EQ(registry.open(app, {session.canonical()}).error(), DesktopError::session_already_open(session.canonical()));
  EXPECT_TRUE(registry.shutdown_all());
  EXPECT_EQ(registry.close({handle}).error(), DesktopError::terminal_not_found());
}

// The lines are fed in 8192-byte pieces, the size of the read buffer. A statusText of 1 is not
// null, so a line that gets parsed sets pending.
TEST(SemanticLines, PiecesAndTheLineLimit) {
  std::atomic<bool> pending{false};
  HandoffTracker tracker("s", pending);
  // A line of exactly 65536 bytes (newline included) is parsed; one more is not.
  std::string status =
      R"({"type":"extension_ui_request","method":"setStatus","statusKey":"verdanook.handoff","statusText":1)";
  // The padding brings status, spaces and "}\n" to exactly 65536 bytes.
  std::string fits = status + std::string(65536 - status.size() - 2, ' ') + "}\n";
  ASSERT_EQ(fits.size(), 65536u);
  for (size_t at = 0; at < fits.size(); at += 8192) tracker.take(std::string_view(fits).substr(at, 8192));
  EXPECT_TRUE(pending.load());
  pending = false;
  std::string over = status + std::string(65537 - status.size() - 2, ' ') + "}\n";
  // Eight pieces fill 65536 bytes, so the last one-byte piece overflows. Since that piece ends the
  // line, the line is dropped and the tracker starts clean.
  for (size_t at = 0; at < over.size(); at += 8192) tracker.take(std::string_view(over).substr(at, 8192));
  EXPECT_FALSE(pending.load());
  EXPECT_EQ(next_piece_length("ab\ncd"), 3u);
  EXPECT_EQ(next_piece_length("abcd"), 4u);
}

}  // namespace
}  // namespace verdanook::desktop::semantic
