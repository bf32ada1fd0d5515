#include "apps/desktop/backend/dispatcher.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/backend/fake_app_test_support.h"
#include "apps/desktop/backend/planet_budget.h"
#include "apps/desktop/backend/runtime.h"
#include "common/json_parse.h"
#include "testing/registry_fixture.h"
#include "tests/support/testing.h"

namespace verdanook::desktop {
namespace {

using testing::FakeApp;
namespace vt = verdanook::testing;

const std::vector<std::string> kWithRequest = {
    "terminal_open", "terminal_write", "terminal_resize", "terminal_ack",   "terminal_close",
    "semantic_open", "semantic_send",  "semantic_ack",    "semantic_close", "planet_request",
};

// One dispatch and its answer: synchronous commands answer before dispatch
// returns; a planet request is waited for (bounded).
struct Call {
  bool handled = false;
  bool answered_before_return = false;
  std::optional<Reply> reply;
  std::thread::id answered_on;
};

Call call(Dispatcher& d, std::string_view name, std::string_view args) {
  auto promise = std::make_shared<std::promise<std::pair<Reply, std::thread::id>>>();
  auto future = promise->get_future();
  Call c;
  c.handled =
      d.dispatch(name, args, [promise](Reply r) { promise->set_value({std::move(r), std::this_thread::get_id()}); });
  c.answered_before_return = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (c.handled && future.wait_for(vt::kPatience) == std::future_status::ready) {
    auto [reply, thread] = future.get();
    c.reply = std::move(reply);
    c.answered_on = thread;
  }
  return c;
}

std::string text_json(std::string_view text) { return "\"" + std::string(text) + "\""; }

class DispatcherTest : public ::testing::Test {
 protected:
  vt::TempDir tmp_;
  FakeApp app_{{{"VERDANOOK_HOME", tmp_ / "state"},
                {"VERDANOOK_NODE", "/bin/sh"},
                {"VERDANOOK_PLANET_CLI", tmp_ / "client.sh"}}};
  // Declared after the app: destroyed first.
  std::optional<Dispatcher> dispatcher_;

  Dispatcher& dispatcher() {
    if (!dispatcher_) dispatcher_.emplace(app_);
    return *dispatcher_;
  }
  void client(std::string_view body) { vt::write_file(tmp_ / "client.sh", "#!/bin/sh\n" + std::string(body), 0755); }
};

// Names outside the table are left to the caller, unanswered.
TEST_F(DispatcherTest, UnknownNames) {
  for (std::string_view name : {"x", "", "Bootstrap", "planet_request ", "dialog_open", "terminal"}) {
    const Call c = call(dispatcher(), name, "{}");
    EXPECT_FALSE(c.handled) << name;
    EXPECT_FALSE(c.reply) << name;
  }
  EXPECT_EQ(command_not_found("x").json, text_json("Command x not found"));
  EXPECT_FALSE(command_not_found("x").ok);
}

// Without `request` every command but bootstrap is refused with the
// framework's plain text, whatever else the payload holds.
TEST_F(DispatcherTest, MissingRequestKey) {
  for (const std::string& name : kWithRequest) {
    for (std::string_view args : {"", "{}", "null", "[]", "[{\"request\":1}]", R"({"Request":{},"req":1})"}) {
      const Call c = call(dispatcher(), name, args);
      ASSERT_TRUE(c.handled && c.reply) << name << " " << args;
      EXPECT_FALSE(c.reply->ok);
      EXPECT_EQ(c.reply->json, text_json("invalid args `request` for command `" + name + "`: command " + name +
                                         " missing required key request"))
          << args;
    }
  }
}

// The reader's complaint fills the framework's text.
TEST_F(DispatcherTest, ArgumentsThatDoNotParse) {
  const std::string complaint = common::json::parse("{\"request\":").error().message();
  for (const std::string& name : kWithRequest) {
    const Call c = call(dispatcher(), name, "{\"request\":");
    ASSERT_TRUE(c.handled && c.reply) << name;
    EXPECT_FALSE(c.reply->ok);
    EXPECT_EQ(c.reply->json, text_json("invalid args `request` for command `" + name + "`: " + complaint));
  }
}

// The registry commands: a record that does not read is the framework's
// text; one that reads reaches the registry, whose failures are command
// errors. Terminal and semantic records ignore unknown keys.
TEST_F(DispatcherTest, RegistryCommandArguments) {
  const std::string handle = "0189c8f2-a7d8-7e6b-9f1a-2b3c4d5e6f70";
  auto framework = [](std::string name, std::string complaint) {
    return text_json("invalid args `request` for command `" + name + "`: " + complaint);
  };
  auto error = [](const DesktopError& e) { return e.command_error_json(); };
  struct Case {
    std::string name, request, expected;
  } cases[] = {
      {"terminal_open", R"({"sessionId":"x","columns":80,"rows":65536})",
       framework("terminal_open", "invalid value: integer `65536`, expected u16 at line 1 column 53")},
      {"terminal_open", R"({"sessionId":"x","columns":19,"rows":24,"extra":true})",
       error(DesktopError::invalid_input("sessionId", "must be a UUID"))},
      {"terminal_open", R"(["0189c8f2-a7d8-7e6b-9f1a-2b3c4d5e6f70",19,24])",
       error(DesktopError::invalid_input("columns", "must be between 20 and 500"))},
      {"terminal_open", R"({"sessionId":"0189c8f2-a7d8-7e6b-9f1a-2b3c4d5e6f70","columns":20,"rows":4})",
       error(DesktopError::session_state("session 0189c8f2-a7d8-7e6b-9f1a-2b3c4d5e6f70 was not found"))},
      {"terminal_write", R"({"handle":")" + handle + R"(","data":"a","x":1})",
       error(DesktopError::terminal_not_found())},
      {"terminal_resize", R"([")" + handle + R"(",501,24])",
       error(DesktopError::invalid_input("columns", "must be between 20 and 500"))},
      {"terminal_ack", R"({"handle":"bad","sequence":0})",
       error(DesktopError::invalid_input("sequence", "must be greater than zero"))},
      {"terminal_ack", R"({"handle":"bad","sequence":-1})",
       framework("terminal_ack", "invalid value: integer `-1`, expected u64 at line 1 column 40")},
      {"terminal_close", R"({"handle":")" + handle + R"("})", error(DesktopError::terminal_not_found())},
      {"semantic_open", R"({"sessionId":"nope"})", error(DesktopError::invalid_input("sessionId", "must be a UUID"))},
      {"semantic_send", R"({"handle":")" + handle + R"(","command":{"type":"Prompt"}})",
       error(DesktopError::invalid_input("command", "unsupported semantic command \"Prompt\""))},
      {"semantic_send", R"({"handle":")" + handle + R"("})",
       framework("semantic_send", "missing field `command` at line 1 column 60")},
      {"semantic_ack", R"({"handle":")" + handle + R"(","sequence":0})", error(DesktopError::terminal_not_found())},
      {"semantic_close", R"([")" + handle + R"("])", error(DesktopError::terminal_not_found())},
  };
  for (const Case& c : cases) {
    const Call call_ = call(dispatcher(), c.name, R"({"request":)" + c.request + "}");
    ASSERT_TRUE(call_.handled && call_.reply) << c.name;
    EXPECT_TRUE(call_.answered_before_return);
    EXPECT_FALSE(call_.reply->ok);
    EXPECT_EQ(call_.reply->json, c.expected) << c.name << " " << c.request;
  }
}

TEST_F(DispatcherTest, Bootstrap) {
  // No argument is read: a payload of any shape is ignored.
  for (std::string_view args : {"", "{}", "{\"request\":", "[1]"}) {
    const Call c = call(dispatcher(), "bootstrap", args);
    ASSERT_TRUE(c.handled && c.reply) << args;
    EXPECT_TRUE(c.answered_before_return);
    EXPECT_TRUE(c.reply->ok);
    EXPECT_EQ(c.reply->json, R"({"sessions":[],"runtime":)" + inspect_json(app_) + "}");
  }
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "state/sessions"));
}

TEST_F(DispatcherTest, BootstrapWithoutHome) {
  app_.set_env({});
  const Call c = call(dispatcher(), "bootstrap", "");
  ASSERT_TRUE(c.handled && c.reply);
  EXPECT_FALSE(c.reply->ok);
  EXPECT_EQ(
      c.reply->json,
      R"({"code":"state_directory","message":"could not resolve the Verdanook state directory: HOME is not set"})");
}

// The request record is read in its object and in its array form.
TEST_F(DispatcherTest, PlanetRequestForms) {
  client(R"(cat >/dev/null; printf '{"ok":true,"data":{"n":1}}')");
  for (std::string_view args :
       {R"({"request":{"method":"GET","path":"/planets"}})", R"({"request":["POST","/planets",{"name":"p"}]})"}) {
    const Call c = call(dispatcher(), "planet_request", args);
    ASSERT_TRUE(c.handled && c.reply) << args;
    EXPECT_TRUE(c.reply->ok) << c.reply->json;
    EXPECT_EQ(c.reply->json, R"({"n":1})");
  }
}

// The request record refuses keys it does not know, and a wrong shape, with
// the framework's text: the client never runs.
TEST_F(DispatcherTest, PlanetRequestArgumentRefused) {
  client("touch '" + tmp_.path() + "/ran'\nprintf '{\"ok\":true,\"data\":1}'\n");
  const struct {
    std::string_view request;
    std::string complaint_start;
  } cases[] = {
      {R"({"method":"GET","path":"/x","extra":1})", "unknown field `extra`"},
      {R"(["GET","/x"])", "invalid length 2"},
      {R"("GET /x")", "invalid type: string \\\"GET /x\\\""},
  };
  for (const auto& c : cases) {
    const Call call_ = call(dispatcher(), "planet_request", R"({"request":)" + std::string(c.request) + "}");
    ASSERT_TRUE(call_.handled && call_.reply) << c.request;
    EXPECT_FALSE(call_.reply->ok);
    EXPECT_TRUE(
        call_.reply->json.starts_with("\"invalid args `request` for command `planet_request`: " + c.complaint_start))
        << call_.reply->json;
  }
  EXPECT_FALSE(vt::exists(tmp_ / "ran"));
}

// Planet requests run on other threads, side by side, and do not hold up
// the synchronous commands: each client waits for a go-ahead that the test
// gives only once both have started.
TEST_F(DispatcherTest, PlanetRequestsRunBesideEverythingElse) {
  const std::string dir = tmp_.path();
  client("cat >/dev/null\nmktemp '" + dir + "/started.XXXXXX' >/dev/null\ni=0\nwhile [ ! -e '" + dir +
         "/go' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\nprintf '{\"ok\":true,\"data\":true}'\n");
  using Answer = std::pair<Reply, std::thread::id>;
  std::vector<std::shared_ptr<std::promise<Answer>>> promises;
  std::vector<std::future<Answer>> futures;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<Answer>>();
    futures.push_back(p->get_future());
    promises.push_back(p);
    ASSERT_TRUE(dispatcher().dispatch("planet_request", R"({"request":{"method":"GET","path":"/x"}})",
                                      [p](Reply r) { p->set_value({std::move(r), std::this_thread::get_id()}); }));
  }
  const bool both_started = vt::wait_until([&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      n += e.path().filename().string().starts_with("started.");
    return n == 2;
  });
  // Meanwhile a synchronous command answers at once.
  const Call write = call(dispatcher(), "terminal_write", R"({"request":{}})");
  EXPECT_TRUE(write.answered_before_return);
  for (auto& f : futures) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  vt::write_file(dir + "/go", "");
  EXPECT_TRUE(both_started);
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(vt::kPatience), std::future_status::ready);
    auto [reply, thread] = f.get();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, "true");
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

// Answers past the small allowance take one of the budget's slots: with
// every slot held by an answer the page has not yet taken, the next large
// answer waits (its client blocks on its full pipe before it can mark that
// it wrote everything) and is served once an answer is let go. Nothing fails.
TEST_F(DispatcherTest, LargePlanetAnswersPastTheBoundWait) {
  const std::string dir = tmp_.path();
  const size_t answer_bytes = 2 * kSmallPlanetAnswerBytes;
  client("cat >/dev/null\nprintf '{\"ok\":true,\"data\":\"'\nhead -c " + std::to_string(answer_bytes) +
         " /dev/zero | tr '\\0' a\nmktemp '" + dir + "/written.XXXXXX' >/dev/null\nprintf '\"}'\n");
  const auto written = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      n += e.path().filename().string().starts_with("written.");
    return n;
  };
  struct Held {
    std::mutex mutex;
    std::vector<Reply> replies;  // as the page would hold them, until let go
  };
  // Shared: a job may answer after the test's body has returned.
  const auto held = std::make_shared<Held>();
  std::mutex& mutex = held->mutex;
  std::vector<Reply>& replies = held->replies;
  const auto answered = [&] {
    std::lock_guard lock(mutex);
    return replies.size();
  };
  for (size_t i = 0; i <= kLargePlanetAnswers; ++i) {
    ASSERT_TRUE(
        dispatcher().dispatch("planet_request", R"({"request":{"method":"GET","path":"/large"}})", [held](Reply r) {
          std::lock_guard lock(held->mutex);
          held->replies.push_back(std::move(r));
        }));
  }
  EXPECT_TRUE(vt::wait_until([&] { return answered() == kLargePlanetAnswers; }));
  // The one past the bound stays blocked, however long it is given.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(written(), kLargePlanetAnswers);
  EXPECT_EQ(answered(), kLargePlanetAnswers);
  {
    std::lock_guard lock(mutex);
    replies.clear();  // the page has them
  }
  EXPECT_TRUE(vt::wait_until([&] { return answered() == 1; }));
  EXPECT_EQ(written(), kLargePlanetAnswers + 1);
  std::lock_guard lock(mutex);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].ok);
  EXPECT_EQ(replies[0].json, "\"" + std::string(answer_bytes, 'a') + "\"");
}

TEST(Reply, Envelopes) {
  EXPECT_EQ(envelope_json(Reply{true, "null"}), R"({"ok":true,"value":null})");
  EXPECT_EQ(envelope_json(Reply{true, R"({"a":[1]})"}), R"({"ok":true,"value":{"a":[1]}})");
  EXPECT_EQ(envelope_json(Reply{false, R"({"code":"c","message":"m"})"}),
            R"({"ok":false,"error":{"code":"c","message":"m"}})");
  EXPECT_EQ(envelope_json(framework_failure("Command \"q\"\n not found")),
            R"({"ok":false,"error":"Command \"q\"\n not found"})");
  // Names from outside may hold any bytes; the page gets valid JSON.
  EXPECT_EQ(command_not_found("a\xFF").json, "\"Command a\xEF\xBF\xBD not found\"");
}

TEST(CommandMessage, Reading) {
  const struct {
    std::string_view input;
    std::string expected;  // "cmd|args" or "error: " and the text
  } cases[] = {
      {R"({"cmd":"bootstrap"})", "bootstrap|"},
      {R"( { "args" : { "request" : [ "GET", "/p", null ] }, "cmd" : "planet_request" } )",
       R"(planet_request|{"request":["GET","/p",null]})"},
      {R"({"cmd":"x","args":null})", "x|null"},
      {R"({"cmd":"x","args":{},"other":1})", "x|{}"},
      {R"({"cmd":"\u00e9"})", "\u00e9|"},
      {R"({"args":{}})", "error: invalid command message: missing field `cmd` at line 1 column 11"},
      {R"({"cmd":1})",
       "error: invalid command message: invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"({"cmd":"a","cmd":"b"})", "error: invalid command message: duplicate field `cmd` at line 1 column 16"},
      {R"(["bootstrap"])",
       "error: invalid command message: invalid type: sequence, expected struct CommandMessage at "
       "line 1 column 13"},
      {"",
       "error: invalid command message: syntax error while parsing value - unexpected end of input; expected "
       "'[', '{', or a literal at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto m = read_command_message(c.input);
    EXPECT_EQ(m ? m->cmd + "|" + m->args_json : "error: " + m.error(), c.expected) << c.input;
  }
}

// Both shutdowns always run, terminals first; each failure is one line.
TEST(ExitCleanup, OrderAndLines) {
  const struct {
    bool terminals_fail, semantic_fail;
    std::string lines;
  } cases[] = {
      {false, false, ""},
      {true, false, "terminal cleanup failed: t broke\n"},
      {false, true, "semantic cleanup failed: s broke\n"},
      {true, true, "terminal cleanup failed: t broke\nsemantic cleanup failed: s broke\n"},
  };
  for (const auto& c : cases) {
    std::string order;
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    run_exit_cleanup(
        [&]() -> std::expected<void, std::string> {
          order += "t";
          if (c.terminals_fail) return std::unexpected(std::string("t broke"));
          return {};
        },
        [&]() -> std::expected<void, std::string> {
          order += "s";
          if (c.semantic_fail) return std::unexpected(std::string("s broke"));
          return {};
        },
        err);
    std::rewind(err);
    std::string written(256, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), err));
    std::fclose(err);
    EXPECT_EQ(order, "ts");
    EXPECT_EQ(written, c.lines);
  }
}

// The exit events run the clean-up as often as they come: the first stops
// every terminal and semantic worker before it returns (their exit events are
// already out), a later one finds nothing left, and neither writes to stderr.
TEST(DispatcherRunEvents, ExitStopsEveryWorkerBeforeReturning) {
  testing::StateRoot state;
  testing::RecordingApp app{state.env()};
  std::optional<Dispatcher> dispatcher(std::in_place, app);
  const common::Uuid session = state.add_session("{}");
  auto handle_of = [&](std::string_view command, const std::string& request) {
    const Call c = call(*dispatcher, command, R"({"request":)" + request + "}");
    EXPECT_TRUE(c.reply && c.reply->ok) << command << " " << (c.reply ? c.reply->json : "");
    return c.reply ? testing::field_json(c.reply->json, "handle") : "";
  };
  const std::string terminal =
      handle_of("terminal_open", R"({"sessionId":")" + session.canonical() + R"(","columns":80,"rows":24})");
  const std::string worker = handle_of("semantic_open", R"({"sessionId":")" + session.canonical() + R"("})");
  ASSERT_FALSE(terminal.empty() || worker.empty());
  auto exits = [&] {
    return testing::named(app.events(), "terminal://exit", terminal).size() +
           testing::named(app.events(), "semantic://exit", worker).size();
  };
  // Both children wait on their input, so nothing ends them but the exit event.
  ASSERT_EQ(exits(), 0u);

  ::testing::internal::CaptureStderr();
  dispatcher->run_event(Dispatcher::RunEvent::ExitRequested);
  EXPECT_EQ(exits(), 2u);
  dispatcher->run_event(Dispatcher::RunEvent::Exit);
  dispatcher.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(exits(), 2u);
}

}  // namespace
}  // namespace verdanook::desktop
