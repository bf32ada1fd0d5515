#include "apps/desktop/backend/planet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/desktop/backend/blocking_pool.h"
#include "apps/desktop/backend/fake_app_test_support.h"
#include "common/json_parse.h"
#include "tests/support/testing.h"

namespace verdanook::desktop {
namespace {

namespace json = common::json;

using testing::FakeApp;
namespace vt = verdanook::testing;

// An app whose resource directory is `resources`, with a fixed environment.
FakeApp app_with(std::string resources, FakeApp::Vars vars) {
  return FakeApp(std::move(vars), "/nonexistent/bin/verdanook-desktop", std::move(resources));
}

std::string failure(std::string_view text) { return "planet request failed: " + std::string(text); }

// What a request came to: the data, or the whole failure message.
std::string outcome(const std::expected<std::string, DesktopError>& r) {
  if (r) return *r;
  EXPECT_EQ(r.error().code(), "planet_request");
  return r.error().message();
}

PlanetRequest request(std::string method, std::string path, std::string body_json = "null") {
  return PlanetRequest{std::move(method), std::move(path), std::move(body_json)};
}

// Shell-script planet clients in a temporary directory, run as
// VERDANOOK_NODE=/bin/sh VERDANOOK_PLANET_CLI=<script> by an app whose
// resource directory has no planet runtime.
class ShellClients : public ::testing::Test {
 protected:
  std::string client(const std::string& name, const std::string& script) {
    const std::string path = dir_ / (name + ".sh");
    vt::write_file(path, script);
    return path;
  }
  FakeApp app_for(const std::string& script) const {
    return app_with(dir_ / "resources", {{"VERDANOOK_NODE", "/bin/sh"}, {"VERDANOOK_PLANET_CLI", script}});
  }
  std::string run(const std::string& script, const PlanetRequest& r = request("GET", "/")) {
    return outcome(execute(app_for(script), r));
  }
  // {"ok":true,...} style answers as a client that prints them verbatim.
  std::string answering(const std::string& name, const std::string& answer, const std::string& after = "") {
    return client(name, "cat >/dev/null\nprintf '%s' '" + answer + "'\n" + after);
  }

  vt::TempDir dir_;
};

// Checks come first: a refused request never starts the client.
TEST_F(ShellClients, RequestChecks) {
  const std::string marker = dir_ / "started";
  const std::string script =
      client("mark", "touch '" + marker + "'\ncat >/dev/null\necho '{\"ok\":true,\"data\":\"ran\"}'\n");
  struct Row {
    std::string method, path;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"GET", "/", true},
      {"POST", "/sessions/1/review?mode=full&x=%2F", true},
      {"GET", "/with\ttab", true},
      {"GET", "/\xC3\xA9t\xC3\xA9 and spaces", true},
      {"GET", "/" + std::string(100000, 'a'), true},
      {"get", "/", false},
      {"PUT", "/", false},
      {"", "/", false},
      {"GET ", "/", false},
      {"GET", "", false},
      {"GET", "sessions", false},
      {"GET", "//evil.example/x", false},
      {"GET", "/a\\b", false},
      {"GET", std::string("/a\0b", 4), false},
      {"GET", "/a\nb", false},
      {"GET", "/a\rb", false},
      {"GET", "/a\r\n", false},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(marker);
    const std::string got = run(script, request(row.method, row.path));
    EXPECT_EQ(got, row.passes ? "\"ran\"" : failure("invalid planet request")) << row.method << " " << row.path;
    EXPECT_EQ(vt::exists(marker), row.passes) << row.method << " " << row.path;
  }
}

// The argument record: strict keys, array form of exactly three values, the
// body kept as compact JSON and null when absent.
TEST(PlanetRequestReader, Table) {
  struct Row {
    std::string input;
    std::string expected;  // "method path body" or the reader's message
  };
  const std::vector<Row> rows = {
      {R"({"method":"GET","path":"/"})", "GET / null"},
      {R"({"method":"GET","path":"/","body":null})", "GET / null"},
      {R"({"path":"/p", "body": {"a" : [1, 2.50, "\u00e9"], "b": {}}, "method":"POST"})",
       "POST /p {\"a\":[1,2.50,\"\xC3\xA9\"],\"b\":{}}"},
      {R"(["POST","/p",[true, false]])", "POST /p [true,false]"},
      {R"(["GET","/",null])", "GET / null"},
      {R"(["GET","/"])", "invalid length 2, expected struct Request with 3 elements at line 1 column 11"},
      {R"(["GET","/",1,2])", "invalid length 4, expected struct Request with 3 elements at line 1 column 15"},
      {R"({"method":"GET","path":"/","extra":1})",
       "unknown field `extra`, expected one of `method`, `path`, `body` at line 1 column 34"},
      {R"({"method":"GET","method":"GET","path":"/"})", "duplicate field `method` at line 1 column 24"},
      {R"({"method":"GET","path":"/","body":1,"body":2})", "duplicate field `body` at line 1 column 42"},
      {R"({"path":"/"})", "missing field `method` at line 1 column 12"},
      {R"({"method":"GET"})", "missing field `path` at line 1 column 16"},
      {R"({"method":1,"path":"/"})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"method":"GET","path":null})", "invalid type: null, expected a string at line 1 column 27"},
      {R"("GET /")", "invalid type: string \"GET /\", expected struct Request at line 1 column 7"},
  };
  for (const Row& row : rows) {
    auto doc = json::parse(row.input);
    ASSERT_TRUE(doc) << row.input;
    auto r = read_planet_request(*doc);
    EXPECT_EQ(r ? r->method + " " + r->path + " " + r->body_json : r.error().message(), row.expected) << row.input;
  }
}

// What the client gets: its argv, our working directory and environment,
// and the exact request bytes (no line end, body null when absent or null).
TEST_F(ShellClients, ClientGetsTheRequestExactly) {
  const std::string seen = dir_ / "stdin.bin";
  const std::string script =
      client("capture", "cat > '" + seen + "'\nprintf '%s\\n' \"$1\" \"$#\" \"$(pwd)\" \"$PATH\" > '" +
                            (dir_ / "invocation") + "'\necho '{\"ok\":true,\"data\":0}'\n");
  struct Row {
    std::string argument;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {R"({"method":"POST","path":"/p"})", R"({"method":"POST","path":"/p","body":null})"},
      {R"({"method":"POST","path":"/p","body":null})", R"({"method":"POST","path":"/p","body":null})"},
      {R"(["GET","/q?a=1",{ "k" : "v\n" , "n":[ ]}])", R"({"method":"GET","path":"/q?a=1","body":{"k":"v\n","n":[]}})"},
      {R"({"body":"\u0000","path":"/t\tab","method":"POST"})", R"({"method":"POST","path":"/t\tab","body":"\u0000"})"},
  };
  for (const Row& row : rows) {
    auto doc = json::parse(row.argument);
    ASSERT_TRUE(doc);
    auto r = read_planet_request(*doc);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(run(script, *r), "0");
    EXPECT_EQ(vt::read_file(seen), row.expected);
  }
  const char* path = std::getenv("PATH");
  EXPECT_EQ(vt::read_file(dir_ / "invocation"),
            "request\n1\n" + std::filesystem::current_path().string() + "\n" + (path ? path : "") + "\n");
}

// Judging the answer: read first (before the exit status counts), then ok
// with exit 0 and non-null data, else the error's message or the fixed text.
TEST_F(ShellClients, AnswerJudging) {
  const std::string no_input = failure(
      "invalid planet response: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
      "literal at line 1 column 1");
  struct Row {
    std::string name;
    std::string script;
    std::string expected;  // the data, or the whole failure message
  };
  const std::vector<Row> rows = {
      {"object", answering("object", R"({"ok":true,"data":{"a" : 1}})"), R"({"a":1})"},
      {"false", answering("false", R"({"ok":true,"data":false})"), "false"},
      {"zero", answering("zero", R"({"ok":true,"data":0})"), "0"},
      {"empty object", answering("empty", R"({"ok":true,"data":{}})"), "{}"},
      {"spaces, order, unknown keys", answering("loose", " \n\t{\"data\":[1, 2 ],\"x\":{\"x\":1},\"ok\":true}\n\n "),
       "[1,2]"},
      {"data and error", answering("both", R"({"ok":true,"data":"d","error":{"message":"m"}})"), "\"d\""},
      {"data null", answering("null", R"({"ok":true,"data":null})"), failure("planet response has no data")},
      {"data absent", answering("absent", R"({"ok":true})"), failure("planet response has no data")},
      {"ok but exit 1 with message",
       answering("exit1m", R"({"ok":true,"data":1,"error":{"message":"boom"}})", "exit 1"), failure("boom")},
      {"ok but exit 1", answering("exit1", R"({"ok":true,"data":1})", "exit 1"), failure("planet request failed")},
      {"ok but killed", answering("killed", R"({"ok":true,"data":1})", "kill -9 $$"), failure("planet request failed")},
      {"ok but killed, message",
       answering("killedm", R"({"ok":true,"data":1,"error":{"message":"late"}})", "kill -9 $$"), failure("late")},
      {"not ok", answering("notok", R"({"ok":false,"error":{"message":"nope","code":7}})"), failure("nope")},
      {"not ok, empty message", answering("emptym", R"({"ok":false,"error":{"message":""}})"), failure("")},
      {"not ok, no error", answering("noerror", R"({"ok":false,"data":1})"), failure("planet request failed")},
      {"not ok, error null", answering("errnull", R"({"ok":false,"error":null})"), failure("planet request failed")},
      {"nothing printed", client("silent", "cat >/dev/null\n"), no_input},
      {"nothing printed, exit 3", client("silent3", "cat >/dev/null\nexit 3\n"), no_input},
      {"not JSON", answering("text", "hello"),
       failure("invalid planet response: syntax error while parsing value - invalid literal; last read: 'h' at line 1 "
               "column 1")},
      {"two values", answering("two", R"({"ok":true,"data":1} {})"),
       failure("invalid planet response: syntax error while parsing value - unexpected '{'; expected end of input at "
               "line 1 column 22")},
      {"repeated ok", answering("dupok", R"({"ok":true,"ok":true,"data":1})"),
       failure("invalid planet response: duplicate field `ok` at line 1 column 15")},
      {"repeated unknown key", answering("dupx", R"({"ok":true,"x":1,"data":1,"x":2})"),
       failure("invalid planet response: duplicate field `x` at line 1 column 29")},
      {"repeated key in error", answering("duperr", R"({"ok":false,"error":{"message":"a","x":1,"x":1}})"),
       failure("invalid planet response: duplicate field `x` at line 1 column 44")},
      {"repeated key in data", answering("dupdata", R"({"ok":true,"data":{"x":1,"x":2}})"), R"({"x":1,"x":2})"},
      // The client's JavaScript strings may hold a lone surrogate: it reads as U+FFFD, a pair stays one character.
      {"lone surrogates in data",
       answering("lone", R"({"ok":true,"data":{"title":"a\ud800b","\udfff":"\ud83d\ude00\udc00"}})"),
       "{\"title\":\"a\xEF\xBF\xBD"
       "b\",\"\xEF\xBF\xBD\":\"\xF0\x9F\x98\x80\xEF\xBF\xBD\"}"},
      {"lone surrogate in the error", answering("lonemsg", R"({"ok":false,"error":{"message":"bad \ud800"}})"),
       failure("bad \xEF\xBF\xBD")},
      {"ok missing", answering("nook", R"({"data":1})"),
       failure("invalid planet response: missing field `ok` at line 1 column 10")},
      {"ok not boolean", answering("okstr", R"({"ok":"yes","data":1})"),
       failure("invalid planet response: invalid type: string \"yes\", expected a boolean at line 1 column 11")},
      {"error without message", answering("nomsg", R"({"ok":false,"error":{"code":1}})"),
       failure("invalid planet response: missing field `message` at line 1 column 30")},
      {"message not a string", answering("msgnum", R"({"ok":false,"error":{"message":5}})"),
       failure("invalid planet response: invalid type: integer `5`, expected a string at line 1 column 32")},
      {"error a string", answering("errstr", R"({"ok":false,"error":"x"})"),
       failure(
           "invalid planet response: invalid type: string \"x\", expected struct ResponseError at line 1 column 23")},
      {"array", answering("array", R"([true,1,null])"),
       failure("invalid planet response: invalid type: sequence, expected struct Response at line 1 column 13")},
  };
  for (const Row& row : rows) EXPECT_EQ(run(row.script), row.expected) << row.name;
}

// Every failure before or around the child, with the texts it shows.
TEST_F(ShellClients, FailuresBeforeTheAnswer) {
  const std::string ok = answering("ok", R"({"ok":true,"data":1})");
  const std::string plain = dir_ / "plain";
  vt::write_file(plain, "#!/bin/sh\n", 0644);

  FakeApp no_resources({{"VERDANOOK_NODE", "/bin/sh"}, {"VERDANOOK_PLANET_CLI", ok}});
  no_resources.set_resources(std::unexpected(std::string("cannot locate the desktop executable: gone")));
  EXPECT_EQ(outcome(execute(no_resources, request("GET", "/"))), failure("cannot locate the desktop executable: gone"));

  FakeApp no_runtime = app_with(dir_ / "resources", {{"VERDANOOK_NODE", "/bin/sh"}});
  EXPECT_EQ(outcome(execute(no_runtime, request("GET", "/"))),
            failure("The app is missing its bundled planet runtime. Install a complete Verdanook app."));

  struct Row {
    std::string name, interpreter, expected;
  };
  const std::vector<Row> starts = {
      {"missing interpreter", dir_ / "no-such-node", failure("No such file or directory (os error 2)")},
      {"interpreter not on PATH", "verdanook-no-such-interpreter", failure("No such file or directory (os error 2)")},
      {"empty interpreter", "", failure("No such file or directory (os error 2)")},
      {"interpreter not executable", plain, failure("Permission denied (os error 13)")},
      {"interpreter a directory", dir_.path(), failure("Permission denied (os error 13)")},
  };
  for (const Row& row : starts) {
    FakeApp app = app_with(dir_ / "resources", {{"VERDANOOK_NODE", row.interpreter}, {"VERDANOOK_PLANET_CLI", ok}});
    EXPECT_EQ(outcome(execute(app, request("GET", "/"))), row.expected) << row.name;
  }

  // Not valid UTF-8, so it cannot be written as JSON (the argument reader
  // never produces this; the bridge still refuses it cleanly).
  EXPECT_EQ(run(ok, request("GET", "/\xFF")), failure("invalid UTF-8 byte at index 1: 0xFF"));
  EXPECT_EQ(run(ok, request("GET", "/", "")), "1");  // an empty body counts as none
}

// A client that closes its input before the request is in: the write's
// error, never a SIGPIPE (which would end this test process), and the child
// is still reaped. The body is bigger than a pipe holds, so some write must
// meet the closed pipe.
TEST_F(ShellClients, ClientThatClosesItsInput) {
  const std::string script = client("deaf", "exec 0<&-\necho '{\"ok\":true,\"data\":1}'\nsleep 0.2\n");
  const std::string body = "\"" + std::string(1 << 20, 'b') + "\"";
  EXPECT_EQ(run(script, request("POST", "/", body)), failure("Broken pipe (os error 32)"));
}

// Much on stderr and little on stdout completes; stderr is not shown.
TEST_F(ShellClients, LargeStderrIsDrainedAndDropped) {
  const std::string script = client(
      "noisy",
      "cat >/dev/null\nhead -c 1048576 /dev/zero | tr '\\0' e >&2\necho '{\"ok\":false,\"error\":{\"message\":\"m\"}}'\n"
      "head -c 1048576 /dev/zero | tr '\\0' e >&2\n");
  EXPECT_EQ(run(script), failure("m"));
}

// A client that writes 1 MB before it reads a 1 MB request: writing all of
// the request first would stall both sides for good.
TEST_F(ShellClients, BigAnswerBeforeBigRequestDoesNotDeadlock) {
  const std::string got = dir_ / "got";
  const std::string script =
      client("chatty", "head -c 1048576 /dev/zero | tr '\\0' ' '\ncat > '" + got +
                           "'\nprintf '{\"ok\":true,\"data\":\"%s\"}' \"$(wc -c < '" + got + "')\"\n");
  const std::string body = "{\"text\":\"" + std::string(1 << 20, 't') + "\"}";
  const std::string line = R"({"method":"POST","path":"/big","body":)" + body + "}";
  EXPECT_EQ(run(script, request("POST", "/big", body)), "\"" + std::to_string(line.size()) + "\"");
  EXPECT_EQ(vt::read_file(got), line);
}

struct ProcessStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Every process of the machine, from /proc.
std::vector<ProcessStat> processes() {
  std::vector<ProcessStat> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    ProcessStat process;
    if (rest >> process.state >> process.ppid >> process.pgrp) all.push_back(process);
  }
  return all;
}

// Zombie children of this process.
int zombie_children() {
  const pid_t self = ::getpid();
  return static_cast<int>(
      std::ranges::count_if(processes(), [&](const ProcessStat& p) { return p.state == 'Z' && p.ppid == self; }));
}

// Processes of group `pgrp` that still run (its killed members may wait as
// zombies for a parent other than us).
int running_in_group(pid_t pgrp) {
  return static_cast<int>(
      std::ranges::count_if(processes(), [&](const ProcessStat& p) { return p.state != 'Z' && p.pgrp == pgrp; }));
}

TEST_F(ShellClients, NoZombieAfterFailures) {
  const std::vector<std::string> failing = {
      client("silent", "cat >/dev/null\nexit 1\n"),
      answering("exit1", R"({"ok":true,"data":1})", "exit 1"),
      answering("killed", R"({"ok":true,"data":1})", "kill -9 $$"),
      answering("garbage", "{"),
      client("deaf", "exec 0<&-\nexit 0\n"),
      dir_ / "no-such-script",
  };
  for (int i = 0; i < 50; ++i) {
    const std::string& script = failing[static_cast<size_t>(i) % failing.size()];
    auto r = execute(app_for(script), request("POST", "/", "\"" + std::string(100000, 'z') + "\""));
    EXPECT_FALSE(r) << script;
  }
  EXPECT_EQ(zombie_children(), 0);
}

// An answer exactly at the limit is still judged. One past it can only fail,
// so the failure comes while the client would still be writing (it writes
// for kWritesOn after passing the limit, then marks that it stopped), and
// the client's whole group is ended: the writers it starts and a helper
// that would outlive it. The client is reaped, and the next request is
// served as usual.
TEST_F(ShellClients, AnswerPastTheLimitEndsTheClient) {
  const std::string answer = R"({"ok":true,"data":1})";
  const std::string at_limit =
      client("at-limit", "cat >/dev/null\nprintf '%s' '" + answer + "'\nhead -c " +
                             std::to_string(kMaxPlanetResponseBytes - answer.size()) + " /dev/zero | tr '\\0' ' '\n");
  EXPECT_EQ(run(at_limit), "1");

  constexpr std::chrono::seconds kWritesOn{120};
  const std::string writes_on = std::to_string(kWritesOn.count());
  const std::string ids = dir_ / "ids";
  const std::string stopped = dir_ / "stopped";
  const std::string endless = client("endless",
                                     "cat >/dev/null\n"
                                     "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > '" +
                                         ids +
                                         "'\n"
                                         "sleep " +
                                         writes_on +
                                         " &\n"
                                         "head -c " +
                                         std::to_string(kMaxPlanetResponseBytes) +
                                         " /dev/zero\n"
                                         "end=$(($(date +%s) + " +
                                         writes_on +
                                         "))\n"
                                         "while [ \"$(date +%s)\" -lt $end ]; do head -c 16777216 /dev/zero; done\n"
                                         "touch '" +
                                         stopped + "'\n");
  EXPECT_EQ(run(endless), failure("invalid planet response: input too large (256 MiB or more) at line 1 column 0"));
  EXPECT_FALSE(vt::exists(stopped));
  pid_t client_pid = 0, group = 0;
  std::istringstream(vt::read_file(ids)) >> client_pid >> group;
  EXPECT_EQ(group, client_pid);  // it leads its own group
  EXPECT_FALSE(vt::exists("/proc/" + std::to_string(client_pid)));
  EXPECT_TRUE(vt::wait_until([&] { return running_in_group(group) == 0; }));
  EXPECT_EQ(zombie_children(), 0);

  EXPECT_EQ(run(answering("after", R"({"ok":true,"data":"next"})")), "\"next\"");
}

// Two slow clients on the pool: each waits (bounded) until both have
// started, so both answering 2 shows they ran at the same time. Neither may
// start its wait before a gate that opens only after both posts returned, so
// posting never waits for a client either.
TEST_F(ShellClients, SlowClientsRunInParallelOnThePool) {
  const std::string gate = dir_ / "gate";
  const std::string markers = dir_ / "markers";
  vt::make_dirs(markers);
  const std::string script = client(
      "slow", "cat >/dev/null\ntouch '" + markers + "/'$$\ni=0\nwhile [ ! -e '" + gate + "' ] || [ \"$(ls '" + markers +
                  "' | wc -l)\" -lt 2 ]; do\n  i=$((i+1)); [ $i -gt 3000 ] && break\n  sleep 0.01\ndone\n"
                  "printf '{\"ok\":true,\"data\":%s}' \"$(ls '" +
                  markers + "' | wc -l)\"\n");
  const FakeApp app = app_for(script);
  std::mutex mutex;
  std::vector<std::string> results;
  {
    BlockingPool pool(4);
    for (int i = 0; i < 2; ++i) {
      pool.post([&] {
        std::string got = outcome(execute(app, request("GET", "/overview")));
        std::lock_guard lock(mutex);
        results.push_back(got);
      });
    }
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(results.empty());
    }
    vt::write_file(gate, "");
    EXPECT_TRUE(vt::wait_until([&] {
      std::lock_guard lock(mutex);
      return results.size() == 2;
    }));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"2", "2"}));
}

// The app's own planet runtime: R/runtime/bin/node (a link to this machine's
// node) and R/runtime/packages/verdanook-planet/src/cli.ts (plain
// JavaScript, which node runs as CommonJS), and each override on top.
class BundledRuntime : public ShellClients {
 protected:
  void SetUp() override {
    node_ = find_node();
    if (node_.empty()) GTEST_SKIP() << vt::machine_reason("node is not installed");
    vt::make_dirs(resources_ + "/runtime/bin");
    vt::make_dirs(resources_ + "/runtime/packages/verdanook-planet/src");
    std::filesystem::create_symlink(node_, bundled_node_);
    vt::write_file(bundled_cli_, kEchoClient);
  }
  static std::string find_node() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const std::string candidate = dir + "/node";
      if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
  }
  PlanetClient resolved(FakeApp::Vars vars) {
    auto client = resolve_client(app_with(resources_, std::move(vars)));
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : PlanetClient{};
  }

  static constexpr const char* kEchoClient =
      "let input = '';\n"
      "process.stdin.on('data', (d) => { input += d; });\n"
      "process.stdin.on('end', () => {\n"
      "  const request = JSON.parse(input);\n"
      "  process.stdout.write(JSON.stringify({ ok: true, data: { args: process.argv.slice(2), path: request.path } }));\n"
      "});\n";

  std::string node_;
  std::string resources_ = dir_ / "R";
  std::string bundled_node_ = resources_ + "/runtime/bin/node";
  std::string bundled_cli_ = resources_ + "/runtime/packages/verdanook-planet/src/cli.ts";
};

TEST_F(BundledRuntime, RunsTheBundledClient) {
  EXPECT_EQ(outcome(execute(app_with(resources_, {}), request("GET", "/x"))), R"({"args":["request"],"path":"/x"})");
}

TEST_F(BundledRuntime, OverridesReplaceEachPartAlone) {
  const std::string other = dir_ / "other.js";
  struct Row {
    FakeApp::Vars vars;
    std::string interpreter, script;
  };
  const std::vector<Row> rows = {
      {{}, bundled_node_, bundled_cli_},
      {{{"VERDANOOK_NODE", "/bin/sh"}}, "/bin/sh", bundled_cli_},
      {{{"VERDANOOK_PLANET_CLI", other}}, bundled_node_, other},
      {{{"VERDANOOK_NODE", "/bin/sh"}, {"VERDANOOK_PLANET_CLI", other}}, "/bin/sh", other},
      {{{"VERDANOOK_NODE", ""}}, "", bundled_cli_},  // set counts, whatever the value
  };
  for (const Row& row : rows) {
    PlanetClient client = resolved(row.vars);
    EXPECT_EQ(client.interpreter, row.interpreter);
    EXPECT_EQ(client.script, row.script);
  }
  // Only the interpreter replaced: a shell runs the bundled script's path.
  const std::string sh_client = client("sh-cli", "cat >/dev/null\nprintf '{\"ok\":true,\"data\":\"%s\"}' \"$0\"\n");
  std::filesystem::remove(bundled_cli_);
  std::filesystem::create_symlink(sh_client, bundled_cli_);
  EXPECT_EQ(outcome(execute(app_with(resources_, {{"VERDANOOK_NODE", "/bin/sh"}}), request("GET", "/"))),
            "\"" + bundled_cli_ + "\"");
}

// When the runtime is incomplete only VERDANOOK_PLANET_CLI helps, with
// "node" from PATH unless VERDANOOK_NODE says otherwise.
TEST_F(BundledRuntime, IncompleteRuntime) {
  const std::string missing = "The app is missing its bundled planet runtime. Install a complete Verdanook app.";
  const std::string script = dir_ / "client.js";
  vt::write_file(script, kEchoClient);
  struct Layout {
    std::string name;
    void (*damage)(const std::string& node, const std::string& cli);
  };
  const std::vector<Layout> layouts = {
      {"no node", [](const std::string& node, const std::string&) { std::filesystem::remove(node); }},
      {"no cli", [](const std::string&, const std::string& cli) { std::filesystem::remove(cli); }},
      {"node links nowhere",
       [](const std::string& node, const std::string&) {
         std::filesystem::remove(node);
         std::filesystem::create_symlink("/nonexistent/node", node);
       }},
      {"cli a directory",
       [](const std::string&, const std::string& cli) {
         std::filesystem::remove(cli);
         std::filesystem::create_directory(cli);
       }},
  };
  for (const Layout& layout : layouts) {
    std::filesystem::remove_all(resources_);
    SetUp();
    layout.damage(bundled_node_, bundled_cli_);
    auto none = resolve_client(app_with(resources_, {{"VERDANOOK_NODE", "/bin/sh"}}));
    EXPECT_EQ(none ? "resolved" : none.error().message(), failure(missing)) << layout.name;
    PlanetClient path_node = resolved({{"VERDANOOK_PLANET_CLI", script}});
    EXPECT_EQ(path_node.interpreter, "node") << layout.name;
    EXPECT_EQ(path_node.script, script) << layout.name;
    PlanetClient both = resolved({{"VERDANOOK_PLANET_CLI", ""}, {"VERDANOOK_NODE", "/bin/sh"}});
    EXPECT_EQ(both.interpreter, "/bin/sh") << layout.name;
    EXPECT_EQ(both.script, "") << layout.name;
  }
  // "node" found along PATH runs the overriding script.
  EXPECT_EQ(outcome(execute(app_with(dir_ / "none", {{"VERDANOOK_PLANET_CLI", script}}), request("GET", "/p"))),
            R"({"args":["request"],"path":"/p"})");
  EXPECT_EQ(outcome(execute(app_with(dir_ / "none", {}), request("GET", "/p"))), failure(missing));
}

}  // namespace
}  // namespace verdanook::desktop
