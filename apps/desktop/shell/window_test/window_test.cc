// The real window under Xvfb: CTest runs this executable inside xvfb-run
// (one X server per test group), except the NoDisplay group, which needs
// none. The page is driven through the test-hooks build of the window, which
// runs a script in the page and prints its result on one line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_parse.h"
#include "common/spawn.h"
#include "core/session_test_support.h"
#include "tests/support/peer.h"
#include "tests/support/testing.h"

extern char** environ;

namespace verdanook::desktop {
namespace {

namespace json = common::json;
using namespace std::chrono_literals;
// A WebKit window with its web process starts in seconds on an idle machine
// and in minutes on a heavily loaded one; every wait here is a bound, never
// an expectation, so it is generous.
constexpr std::chrono::seconds kPatience = testing::kPatience * 4;
using testing::TempDir;

std::string program(std::string_view name) { return testing::binary_dir() + "/desktop/bin/" + std::string(name); }

// Our environment without the variables named in `drop`, then `extra`.
std::vector<std::string> environment(const std::vector<std::string>& extra,
                                     const std::vector<std::string_view>& drop = {}) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (std::string_view d : drop) dropped = dropped || d == name;
    for (const std::string& x : extra) dropped = dropped || std::string_view(x).substr(0, x.find('=')) == name;
    if (!dropped) out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// A window process whose output is read as it comes, every wait bounded.
class Running {
 public:
  explicit Running(common::SpawnOptions options) : name_(options.argv[0].substr(options.argv[0].rfind('/') + 1)) {
    auto started = common::spawn(options);
    if (!started) {
      ADD_FAILURE() << "cannot start " << options.argv[0] << ": " << started.error().message();
      return;
    }
    child_ = std::move(*started);
  }
  ~Running() {
    if (child_.pid() > 0 && !status_) {
      (void)child_.kill(SIGKILL);
      (void)child_.wait();
    }
  }

  pid_t pid() const { return child_.pid(); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // How the window ended, or that it still runs, and its last words.
  std::string report() {
    if (auto done = child_.try_wait(); !status_ && done && *done) status_ = **done;
    return testing::peer_report(name_, status_, err_);
  }

  // Reads until stdout holds `text` or the deadline passes.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return out_.find(text) != std::string::npos;
    }
    return true;
  }

  // Reads both streams to their end and reaps the child; nullopt (and the
  // child killed) when it has not ended by the deadline.
  std::optional<common::ExitStatus> wait_exit(std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(deadline)) {
    }
    if (child_.stdout_fd.get() >= 0 || child_.stderr_fd.get() >= 0) return std::nullopt;
    // Both streams closed: the child is ending; reap it within the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      auto done = child_.try_wait();
      if (!done) return std::nullopt;
      if (*done) {
        status_ = **done;
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  // One poll round; false once both streams ended or the deadline passed.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{child_.stdout_fd.get(), POLLIN, 0}, {child_.stderr_fd.get(), POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
    if (n < 0 && errno != EINTR) return false;
    common::UniqueFd* streams[2] = {&child_.stdout_fd, &child_.stderr_fd};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        streams[i]->reset();
      }
    }
    return true;
  }

  std::string name_;
  common::Child child_;
  std::string out_, err_;
  std::optional<common::ExitStatus> status_;
};

// A window with its own home, data and cache folders.
// The script's value from the window's output, once its line is whole.
std::optional<json::Document> result_of(std::string_view out) {
  constexpr std::string_view kResult = "VERDANOOK_TEST_RESULT ";
  const size_t at = out.find(kResult);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = out.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  auto doc = json::parse(out.substr(at + kResult.size(), end - at - kResult.size()));
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

struct Window : ::testing::Test {
  TempDir home;

  std::vector<std::string> base_env(std::vector<std::string> extra = {}) const {
    for (const char* name : {"HOME", "VERDANOOK_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      extra.push_back(std::string(name) + "=" + home.path() +
                      (std::string_view(name) == "VERDANOOK_HOME" ? "/state" : ""));
    }
    return environment(extra);
  }

  common::SpawnOptions options(std::string_view which, std::vector<std::string> extra = {}) const {
    common::SpawnOptions o;
    o.argv = {program(which)};
    o.environment = base_env(std::move(extra));
    return o;
  }

  // A session in the window's state root whose CLI (fake_session_cli, see
  // session_env) follows `scenario`; its directory holds invocation.json
  // once the CLI runs.
  std::string add_session(const std::string& scenario) const {
    const common::Uuid id = common::Uuid::new_v7();
    const std::string dir = session_dir(id.canonical());
    testing::make_dirs(dir, 0700);
    testing::write_file(dir + "/session.json", core::session_testing::session_json(
                                                   id, home / "origin", core::session_testing::active_phase()));
    testing::write_file(dir + "/fake-scenario.json", scenario);
    return id.canonical();
  }
  std::string session_dir(const std::string& id) const { return home / "state/sessions/" + id; }
  std::vector<std::string> session_env() const {
    testing::write_file(home / "harness", "#!/bin/sh\n", 0755);
    return {"VERDANOOK_CLI=" VERDANOOK_FAKE_SESSION_CLI, "VERDANOOK_HARNESS=" + home / "harness",
            "VERDANOOK_GUEST_BRIDGE=" + home / "harness"};
  }
  // The pid the session's CLI recorded (waits for it), or -1.
  pid_t cli_pid(const std::string& id) const {
    const std::string path = session_dir(id) + "/invocation.json";
    std::optional<json::Document> doc;
    testing::wait_until(
        [&] {
          if (!testing::exists(path)) return false;
          auto parsed = json::parse(testing::read_file(path));
          if (parsed) doc = std::move(*parsed);
          return parsed.has_value();
        },
        kPatience);
    const json::Value* pid = doc ? doc->find_last("pid") : nullptr;
    return pid != nullptr ? static_cast<pid_t>(pid->unsigned_integer()) : -1;
  }

  struct ScriptRun {
    std::string out, err;
    std::optional<common::ExitStatus> status;
    std::optional<json::Document> result;  // the script's value
  };

  // Runs `script` (the body of an async function) in the page of the
  // test-hooks window, which prints the value and then exits.
  ScriptRun run_script(std::string_view script, std::vector<std::string> extra = {}) const {
    const std::string path = home / "script.js";
    testing::write_file(path, script);
    extra.push_back("VERDANOOK_TEST_SCRIPT=" + path);
    Running window(options("verdanook-desktop-test-hooks", std::move(extra)));
    ScriptRun run;
    run.status = window.wait_exit(std::chrono::milliseconds(kPatience) * 3);
    run.out = window.out();
    run.err = window.err();
    run.result = result_of(run.out);
    return run;
  }
};

std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find_last(key);
  return v != nullptr ? std::string(v->text()) : "<absent>";
}

// The envelope a command answered with, parsed from the string the page got.
std::optional<json::Document> envelope_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find_last(key);
  if (v == nullptr || v->type() != json::Type::String) return std::nullopt;
  auto doc = json::parse(v->text());
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

#define ASSERT_RESULT(run)                                                                        \
  ASSERT_TRUE((run).status.has_value()) << "the window did not exit\n" << (run).out << (run).err; \
  ASSERT_TRUE((run).result.has_value()) << "no script result\n"                                   \
                                        << (run).out << testing::peer_report("the window", (run).status, (run).err)

// The page-side helpers every script uses: a command call through the
// page's bridge that resolves with the raw envelope or {refused: text}, and
// a bounded wait.
constexpr std::string_view kPrelude = R"js(
const call = async (message) => {
  try {
    return await window.__VERDANOOK_IPC__.invoke(message);
  } catch (error) {
    return {refused: String(error && error.message || error)};
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Resolves once every message this window posted to itself before has been
// dispatched to every listener (messages from one window keep their order).
const drained = () => new Promise((resolve) => {
  const mark = "drained-" + Math.random();
  const seen = (event) => {
    if (event.data !== mark) return;
    window.removeEventListener("message", seen);
    resolve();
  };
  window.addEventListener("message", seen);
  window.postMessage(mark, "*");
});
)js";

std::string script(std::string_view body) { return std::string(kPrelude) + std::string(body); }

TEST_F(Window, WindowTitleSizeAndMinimum) {
  Running window(options("verdanook-desktop"));
  std::string tree;
  bool shown = testing::wait_until(
      [&] {
        tree = testing::run_command({"xwininfo", "-root", "-tree"}).output;
        return tree.find("\"Verdanook\": (\"verdanook-desktop\"") != std::string::npos &&
               tree.find("1280x820") != std::string::npos;
      },
      kPatience * 2);
  ASSERT_TRUE(shown) << tree;
  // The line of the 1280x820 window names it "Verdanook".
  size_t at = tree.find("1280x820");
  size_t line = tree.rfind('\n', at);
  std::string row = tree.substr(line + 1, tree.find('\n', at) - line - 1);
  EXPECT_NE(row.find("\"Verdanook\""), std::string::npos) << row;
  std::string id = row.substr(row.find_first_not_of(' '));
  id = id.substr(0, id.find(' '));
  auto hints = testing::run_command({"xprop", "-id", id, "WM_NORMAL_HINTS"});
  EXPECT_NE(hints.output.find("program specified minimum size: 920 by 620"), std::string::npos) << hints.output;

  ASSERT_EQ(::kill(window.pid(), SIGTERM), 0);
  auto status = window.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << window.err();
}

TEST_F(Window, PageComesFromTheAppSchemeUnderThePolicy) {
  const std::string snapshot = home / "page.png";
  auto run = run_script(script(R"js(
let violation = "none";
document.addEventListener("securitypolicyviolation", (e) => { violation = e.violatedDirective; });
const inline = document.createElement("script");
inline.textContent = "window.__inlineRan = true";
document.body.appendChild(inline);
for (let i = 0; i < 100 && violation === "none"; i++) await sleep(50);
const index = await fetch("/index.html");
const indexText = await index.clone().text();
const module = document.querySelector("script[type=module]").getAttribute("src");
const js = await fetch(module);
const sameText = async (path) => (await (await fetch(path)).text()) === indexText;
// The page rendered: wait for the app to mount before the snapshot.
for (let i = 0; i < 200 && !document.querySelector("#root > *"); i++) await sleep(50);
return {
  href: location.href, origin: location.origin, title: document.title,
  inlineRan: String(window.__inlineRan === true), violation,
  policy: index.headers.get("content-security-policy"), nosniff: index.headers.get("x-content-type-options"),
  htmlType: index.headers.get("content-type"), jsType: js.headers.get("content-type"),
  jsPolicy: js.headers.get("content-security-policy"),
  rootFallback: String(await sameText("/")), deepFallback: String(await sameText("/no/such/page")),
  htmlFallback: String(await sameText("/index")),
  mounted: String(document.querySelector("#root > *") !== null),
};
)js"),
                        {"VERDANOOK_TEST_SNAPSHOT=" + snapshot});
  ASSERT_RESULT(run);
  const json::Value& r = *run.result;
  EXPECT_EQ(text_of(r, "href"), "verdanook://localhost/index.html");
  EXPECT_EQ(text_of(r, "origin"), "verdanook://localhost");
  EXPECT_EQ(text_of(r, "title"), "Verdanook");
  EXPECT_EQ(text_of(r, "inlineRan"), "false");
  EXPECT_EQ(text_of(r, "violation"), "script-src-elem");
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' "
      "data:; connect-src 'self'";
  EXPECT_EQ(text_of(r, "policy"), policy);
  EXPECT_EQ(text_of(r, "jsPolicy"), policy);
  EXPECT_EQ(text_of(r, "nosniff"), "nosniff");
  EXPECT_EQ(text_of(r, "htmlType").substr(0, 9), "text/html");
  EXPECT_EQ(text_of(r, "jsType").substr(0, 15), "text/javascript");
  EXPECT_EQ(text_of(r, "rootFallback"), "true");
  EXPECT_EQ(text_of(r, "deepFallback"), "true");
  EXPECT_EQ(text_of(r, "htmlFallback"), "true");
  EXPECT_EQ(text_of(r, "mounted"), "true");

  // Real pictures: the view's 1280x820, and the whole window as the X
  // server shows it (the page with the window buttons floating over it).
  ASSERT_NE(run.out.find("VERDANOOK_TEST_SNAPSHOT written"), std::string::npos) << run.out;
  for (const std::string& path : {snapshot, snapshot + ".window.png"}) {
    const std::string png = testing::read_file(path);
    ASSERT_GT(png.size(), 24u) << path;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
    auto be32 = [&](size_t at) {
      unsigned n = 0;
      for (size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(png[at + i]);
      return n;
    };
    EXPECT_EQ(be32(16), 1280u) << path;  // the IHDR chunk's width and height
    EXPECT_EQ(be32(20), 820u) << path;
  }
  // VERDANOOK_KEEP_SNAPSHOT=<folder> keeps both pictures for a look by eye.
  if (const char* keep = std::getenv("VERDANOOK_KEEP_SNAPSHOT")) {
    testing::write_file(std::string(keep) + "/page.png", testing::read_file(snapshot));
    testing::write_file(std::string(keep) + "/window.png", testing::read_file(snapshot + ".window.png"));
  }
}

TEST_F(Window, CommandRoundTrip) {
  auto run = run_script(script(R"js(
return {
  unknown: await call({cmd: "x"}),
  notAnObject: await call("bootstrap"),
  bootstrap: await call({cmd: "bootstrap"}),
  drag: await call({cmd: "window_start_dragging"}),
  fileLink: await call({cmd: "open_external", args: {url: "file:///etc/passwd"}}),
  dialogArgs: await call({cmd: "dialog_open", args: {options: {directory: true, multiple: false}}}),
};
)js"));
  ASSERT_RESULT(run);
  const json::Value& r = *run.result;
  struct Case {
    std::string_view key;
    bool ok;
    std::string_view text;  // a string value or error; empty: not a string
  };
  const Case cases[] = {
      {"unknown", false, "Command x not found"},
      {"drag", true, ""},
      {"fileLink", false, "only http and https links open outside"},
      {"dialogArgs", false,
       "invalid args `options` for command `dialog_open`: missing field `title` at line 1 column 46"},
  };
  for (const Case& c : cases) {
    auto envelope = envelope_of(r, c.key);
    ASSERT_TRUE(envelope.has_value()) << c.key << "\n" << run.out;
    const json::Value* ok = envelope->find_last("ok");
    ASSERT_NE(ok, nullptr) << c.key;
    EXPECT_EQ(ok->boolean(), c.ok) << c.key;
    const json::Value* value = envelope->find_last(c.ok ? "value" : "error");
    ASSERT_NE(value, nullptr) << c.key;
    if (c.text.empty()) {
      EXPECT_EQ(value->type(), json::Type::Null) << c.key;
    } else {
      EXPECT_EQ(value->text(), c.text) << c.key;
    }
  }
  auto not_object = envelope_of(r, "notAnObject");
  ASSERT_TRUE(not_object.has_value());
  EXPECT_FALSE(not_object->find_last("ok")->boolean());
  EXPECT_EQ(not_object->find_last("error")->type(), json::Type::String);

  auto bootstrap = envelope_of(r, "bootstrap");
  ASSERT_TRUE(bootstrap.has_value()) << run.out;
  ASSERT_TRUE(bootstrap->find_last("ok")->boolean()) << run.out;
  const json::Value* value = bootstrap->find_last("value");
  ASSERT_NE(value, nullptr);
  ASSERT_NE(value->find_last("sessions"), nullptr);
  EXPECT_TRUE(value->find_last("sessions")->items().empty());
  EXPECT_NE(value->find_last("runtime"), nullptr);
  EXPECT_TRUE(testing::exists(home / "state/sessions"));
}

TEST_F(Window, PlanetRequestsAnswerFromWorkersWhileTheWindowGoesOn) {
  // Each client says it started, then waits for the test's release file, so
  // both must run at once and the window must answer meanwhile.
  const std::string client = home / "client.sh";
  // The page's own polls get their answer at once.
  testing::write_file(client,
                      "cat > \"$0.in.$$\"\n"
                      "if grep -q /test/ \"$0.in.$$\"; then\n"
                      "  : > \"$0.started.$$\"\n"
                      "  i=0; while [ ! -e \"$0.release\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                      "fi\n"
                      "printf '{\"ok\":true,\"data\":{\"pid\":%s}}' $$\n");
  const std::string path = home / "script.js";
  testing::write_file(path, script(R"js(
const order = [];
const planet = (n) => call({cmd: "planet_request", args: {request: {method: "GET", path: "/test/planet"}}})
  .then((reply) => { order.push("planet" + n); return reply; });
const first = planet(1), second = planet(2);
const sync = await call({cmd: "x"});
order.push("sync");
await call({cmd: "test_say", args: {line: "sync answered"}});
const answers = await Promise.all([first, second]);
return {order: order.join(","), sync, answers: JSON.stringify(answers)};
)js"));
  Running window(options("verdanook-desktop-test-hooks", {"VERDANOOK_TEST_SCRIPT=" + path, "VERDANOOK_NODE=/bin/sh",
                                                          "VERDANOOK_PLANET_CLI=" + client}));
  ASSERT_TRUE(window.wait_for_output("VERDANOOK_TEST_SAY sync answered", kPatience * 2))
      << window.out() << window.report();
  auto started = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
      n += entry.path().filename().string().starts_with("client.sh.started.");
    }
    return n;
  };
  EXPECT_TRUE(testing::wait_until([&] { return started() == 2; }, kPatience * 2)) << started();
  testing::write_file(client + ".release", "");
  ASSERT_TRUE(window.wait_exit(kPatience * 2).has_value()) << window.out();
  constexpr std::string_view kResult = "VERDANOOK_TEST_RESULT ";
  size_t at = window.out().find(kResult);
  ASSERT_NE(at, std::string::npos) << window.out();
  auto result = json::parse(std::string_view(window.out())
                                .substr(at + kResult.size())
                                .substr(0, window.out().find('\n', at) - at - kResult.size()));
  ASSERT_TRUE(result.has_value()) << window.out();
  EXPECT_EQ(text_of(*result, "order").substr(0, 5), "sync,");
  EXPECT_EQ(text_of(*result, "sync"), R"({"ok":false,"error":"Command x not found"})");
  const std::string answers = text_of(*result, "answers");
  EXPECT_EQ(answers.find(R"(["{\"ok\":true,\"value\":{\"pid\":)"), 0u) << answers;
  // The client got the request on its standard input, compact, body null.
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    if (!entry.path().filename().string().starts_with("client.sh.in.")) continue;
    const std::string input = testing::read_file(entry.path());
    if (input.find("/test/") == std::string::npos) continue;
    EXPECT_EQ(input, R"({"method":"GET","path":"/test/planet","body":null})");
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(Window, EventsFromAWorkerArriveInOrderAsData) {
  auto run = run_script(script(R"js(
const seen = [];
// Records every delivery, also after the page's transport installs its own.
let pageDeliver = window.__VERDANOOK_IPC__.deliver;
Object.defineProperty(window.__VERDANOOK_IPC__, "deliver", {
  get: () => (name, payload) => { seen.push([name, payload]); pageDeliver(name, payload); },
  set: (f) => { pageDeliver = f; },
});
const emitted = await call({cmd: "test_emit", args: {events: [
  ["terminal://output", "{\"handle\":1,\"bytes\":[104,105]}"],
  ["semantic://error", "\"x\\\"); window.__owned = true; (\\\"\""],
  ["terminal://exit", "{\"code\":0,\"signal\":null,\"text\":\"\u2028</script>\"}"],
]}});
for (let i = 0; i < 400 && seen.length < 3; i++) await sleep(50);
return {emitted, owned: String(window.__owned === true), seen: JSON.stringify(seen)};
)js"));
  ASSERT_RESULT(run);
  const json::Value& r = *run.result;
  EXPECT_EQ(text_of(r, "emitted"), R"({"ok":true,"value":null})");
  EXPECT_EQ(text_of(r, "owned"), "false");
  EXPECT_EQ(text_of(r, "seen"),
            "[[\"terminal://output\",{\"handle\":1,\"bytes\":[104,105]}],"
            "[\"semantic://error\",\"x\\\"); window.__owned = true; (\\\"\"],"
            "[\"terminal://exit\",{\"code\":0,\"signal\":null,\"text\":\"\u2028</script>\"}]]");
}

TEST_F(Window, NavigationAwayFromTheAppIsRefused) {
  auto run = run_script(script(R"js(
const opened = window.open("http://127.0.0.1:9/", "_blank");
location.href = "http://127.0.0.1:9/";
await sleep(300);
location.href = "data:text/html,<p>elsewhere</p>";
await sleep(300);
const link = document.createElement("a");
link.href = "about:blank";
link.textContent = "away";
document.body.appendChild(link);
link.click();
await sleep(1000);
return {opened: String(opened), href: location.href, stillAnswers: await call({cmd: "x"})};
)js"));
  ASSERT_RESULT(run);
  const json::Value& r = *run.result;
  EXPECT_EQ(text_of(r, "opened"), "null");
  EXPECT_EQ(text_of(r, "href"), "verdanook://localhost/index.html");
  EXPECT_EQ(text_of(r, "stillAnswers"), R"({"ok":false,"error":"Command x not found"})");
}

TEST_F(Window, AForeignPageInTheViewCannotCommand) {
  // The hooks force a foreign page past the navigation lock, as a followed
  // link would have been before the lock: it gets neither the page's bridge
  // nor the handler, and a command posted the bridge's way goes nowhere.
  auto run = run_script(script(R"js(
const handler = typeof window.webkit?.messageHandlers?.verdanook?.postMessage;
window.postMessage({verdanookCommand: "foreign-1", message: {cmd: "bootstrap"}}, "*");
await drained();
return {href: location.href, shim: typeof window.__VERDANOOK_IPC__, handler,
        bootstrap: await call({cmd: "bootstrap"})};
)js"),
                        {"VERDANOOK_TEST_FOREIGN=1"});
  ASSERT_RESULT(run);
  const json::Value& r = *run.result;
  EXPECT_EQ(text_of(r, "href"), "http://attacker.example/");
  EXPECT_EQ(text_of(r, "shim"), "undefined");
  EXPECT_EQ(text_of(r, "handler"), "undefined");
  const json::Value* bootstrap = r.find_last("bootstrap");
  ASSERT_NE(bootstrap, nullptr);
  EXPECT_NE(text_of(*bootstrap, "refused"), "<absent>");
  // The script's result came after anything the page sent: bootstrap never ran.
  EXPECT_FALSE(testing::exists(home / "state/sessions"));
}

TEST_F(Window, ASubframeCannotCommand) {
  // A sandboxed frame on the app's own origin tries the handler in its own
  // window and a well-formed command posted to its parent, then says it is
  // done. Its messages would come before the top page's own, which answers.
  auto run = run_script(script(R"js(
const done = new Promise((resolve) => {
  window.addEventListener("message", (event) => {
    if (event.data && typeof event.data === "object" && "frameDone" in event.data) resolve(event.data.frameDone);
  });
});
const frame = document.createElement("iframe");
frame.sandbox = "allow-scripts";
frame.src = "/__test/frame.html";
document.body.appendChild(frame);
const direct = await Promise.race([done, sleep(60000).then(() => "frame never done")]);
await drained();
const top = await call({cmd: "test_say", args: {line: "top-done"}});
return {direct, top};
)js"));
  ASSERT_RESULT(run);
  const json::Value& r = *run.result;
  EXPECT_EQ(text_of(r, "direct"), "absent");
  EXPECT_EQ(text_of(r, "top"), R"({"ok":true,"value":null})");
  EXPECT_NE(run.out.find("VERDANOOK_TEST_SAY top-done\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("from-frame"), std::string::npos) << run.out;
}

TEST_F(Window, AnAnswerForAnIdThePageDoesNotHoldIsDropped) {
  // A command posted the bridge's way under an id the page never handed
  // out runs, and its answer, which comes first, resolves nothing.
  auto run = run_script(script(R"js(
const answered = [];
const answer = window.__VERDANOOK_IPC__.answer;
window.__VERDANOOK_IPC__.answer = (id, envelope) => { answered.push(id); answer(id, envelope); };
window.postMessage({verdanookCommand: "not-held-1", message: {cmd: "x"}}, "/");
const own = await call({cmd: "test_say", args: {line: "own"}});
return {own, answered: answered.join(",")};
)js"));
  ASSERT_RESULT(run);
  const json::Value& r = *run.result;
  EXPECT_EQ(text_of(r, "own"), R"({"ok":true,"value":null})");
  const std::string answered = text_of(r, "answered");
  EXPECT_EQ(answered.find("not-held-1,"), 0u) << answered;
}

TEST_F(Window, FolderDialogOpensWithTheTitleAndTheAppStillExits) {
  testing::make_dirs(home / "projects");
  const std::string path = home / "script.js";
  testing::write_file(path, script(R"js(
const choice = call({cmd: "dialog_open", args: {options: {title: "Choose a project folder", directory: true,
                                                          multiple: false, defaultPath: ")js" +
                                   home / "projects" + R"js("}}});
await call({cmd: "test_say", args: {line: "dialog asked"}});
return {choice: JSON.stringify(await choice)};
)js"));
  Running window(options("verdanook-desktop-test-hooks", {"VERDANOOK_TEST_SCRIPT=" + path, "GTK_USE_PORTAL=0"}));
  ASSERT_TRUE(window.wait_for_output("VERDANOOK_TEST_SAY dialog asked", kPatience * 2))
      << window.out() << window.report();
  std::string tree;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        tree = testing::run_command({"xwininfo", "-root", "-tree"}).output;
        return tree.find("\"Choose a project folder\"") != std::string::npos;
      },
      kPatience * 2))
      << tree;
  // Quitting with the dialog still open takes the exit path as ever.
  ASSERT_EQ(::kill(window.pid(), SIGTERM), 0);
  auto status = window.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << window.err();
  EXPECT_NE(window.out().find("VERDANOOK_TEST_RUN_EVENT exit\n"), std::string::npos) << window.out();
}

TEST_F(Window, SignalsTakeTheExitPath) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    Running window(options("verdanook-desktop-test-hooks"));
    ASSERT_TRUE(window.wait_for_output("VERDANOOK_TEST_READY", kPatience * 2)) << window.out() << window.report();
    ASSERT_EQ(::kill(window.pid(), signal), 0);
    auto status = window.wait_exit();
    ASSERT_TRUE(status.has_value()) << "signal " << signal;
    EXPECT_TRUE(status->success()) << "signal " << signal << ": " << window.err();
    const std::string& out = window.out();
    size_t requested = out.find("VERDANOOK_TEST_RUN_EVENT exit-requested\n");
    size_t exited = out.find("VERDANOOK_TEST_RUN_EVENT exit\n");
    ASSERT_NE(requested, std::string::npos) << out;
    ASSERT_NE(exited, std::string::npos) << out;
    EXPECT_LT(requested, exited);
  }
}

// Children that shrug off the hangup and the end of their input still end
// with an app that is killed outright.
TEST_F(Window, SessionChildrenEndWhenTheAppIsKilled) {
  const std::string scenario = R"({"ignore_hup": true, "ignore_eof": true, "shell": "exec sleep 300"})";
  const std::string terminal_session = add_session(scenario);
  const std::string semantic_session = add_session(scenario);
  const std::string path = home / "script.js";
  testing::write_file(path, script(R"js(
const terminal = await call({cmd: "terminal_open", args: {request: {sessionId: ")js" +
                                   terminal_session +
                                   R"js(", columns: 80, rows: 24}}});
const semantic = await call({cmd: "semantic_open", args: {request: {sessionId: ")js" +
                                   semantic_session +
                                   R"js("}}});
await call({cmd: "test_say", args: {line: "opened " + terminal + " " + semantic}});
return {};
)js"));
  std::vector<std::string> extra = session_env();
  extra.push_back("VERDANOOK_TEST_SCRIPT=" + path);
  extra.push_back("VERDANOOK_TEST_STAY=1");
  Running window(options("verdanook-desktop-test-hooks", extra));
  ASSERT_TRUE(window.wait_for_output("VERDANOOK_TEST_SAY opened", kPatience * 2)) << window.out() << window.report();
  const pid_t children[] = {cli_pid(terminal_session), cli_pid(semantic_session)};
  for (pid_t child : children) ASSERT_GT(child, 0) << window.out();
  ASSERT_EQ(::kill(window.pid(), SIGKILL), 0);
  ASSERT_TRUE(window.wait_exit().has_value());
  for (pid_t child : children) {
    EXPECT_TRUE(testing::wait_until([&] { return testing::process_ended(child); }, kPatience)) << "pid " << child;
    if (!testing::process_ended(child)) ::kill(child, SIGKILL);  // not left behind by a failing run
  }
}

// Resident memory of a process in bytes, 0 once it is gone.
size_t resident_bytes(pid_t pid) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

// The window's web process: its child named WebKitWebProcess.
pid_t web_process_of(pid_t window) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(window) + "/task")) {
    std::istringstream children(testing::read_file(task.path().string() + "/children"));
    pid_t child;
    while (children >> child) {
      if (testing::read_file("/proc/" + std::to_string(child) + "/comm").starts_with("WebKitWebProces")) return child;
    }
  }
  return -1;
}

// A worker whose child writes its standard error without pause: the events
// for the page are bounded, the child waits for the page, the page answers.
TEST_F(Window, AStandardErrorFloodStaysBoundedAndThePageAnswers) {
  constexpr int kFloodSeconds = 15;
  // Far below the gigabytes an unbounded queue reaches in this time; the web
  // process's garbage collector keeps some hundreds of megabytes.
  constexpr size_t kMaxGrowth = size_t{512} << 20;
  const std::string session = add_session(R"({"stderr_flood": true})");
  const std::string path = home / "script.js";
  testing::write_file(path, script(R"js(
let errors = 0;
let pageDeliver = window.__VERDANOOK_IPC__.deliver;
Object.defineProperty(window.__VERDANOOK_IPC__, "deliver", {
  get: () => (name, payload) => {
    if (name === "semantic://error") {
      errors++;
    }
    pageDeliver(name, payload);
  },
  set: (f) => { pageDeliver = f; },
});
const opened = await call({cmd: "semantic_open", args: {request: {sessionId: ")js" +
                                   session + R"js("}}});
await call({cmd: "test_say", args: {line: "flooding " + opened}});
await sleep()js" + std::to_string(kFloodSeconds * 1000) +
                                   R"js();
const t0 = performance.now();
const answer = await call({cmd: "x"});
return {errors, answer, ms: Math.round(performance.now() - t0)};
)js"));
  std::vector<std::string> extra = session_env();
  extra.push_back("VERDANOOK_TEST_SCRIPT=" + path);
  Running window(options("verdanook-desktop-test-hooks", extra));
  ASSERT_TRUE(window.wait_for_output("VERDANOOK_TEST_SAY flooding", kPatience * 2)) << window.out() << window.report();
  const pid_t web = web_process_of(window.pid());
  ASSERT_GT(web, 0);
  const size_t app_start = resident_bytes(window.pid()), web_start = resident_bytes(web);
  size_t app_peak = app_start, web_peak = web_start;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kFloodSeconds) + kPatience * 2;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    answered = window.wait_for_output("VERDANOOK_TEST_RESULT", 200ms);
    app_peak = std::max(app_peak, resident_bytes(window.pid()));
    web_peak = std::max(web_peak, resident_bytes(web));
  }
  std::printf("resident MiB: app %zu -> peak %zu, web process %zu -> peak %zu\n", app_start >> 20, app_peak >> 20,
              web_start >> 20, web_peak >> 20);
  ASSERT_TRUE(answered) << window.out() << window.err();
  EXPECT_LT(app_peak - app_start, kMaxGrowth);
  EXPECT_LT(web_peak - web_start, kMaxGrowth);
  // The exit comes after the result's whole line.
  ASSERT_TRUE(window.wait_for_output("VERDANOOK_TEST_RUN_EVENT")) << window.out().substr(0, 2000);
  const std::optional<json::Document> result = result_of(window.out());
  ASSERT_TRUE(result.has_value()) << window.out().substr(0, 2000);
  EXPECT_EQ(text_of(*result, "answer"), R"({"ok":false,"error":"Command x not found"})");
  // The flood reached the page all along (lines are held up, never dropped).
  EXPECT_GT(result->find_last("errors")->unsigned_integer(), 1000u);
  // A figure, not a check: how long the command waited behind the flood.
  std::printf("flood lines delivered: %llu; the command's answer took %llu ms\n",
              static_cast<unsigned long long>(result->find_last("errors")->unsigned_integer()),
              static_cast<unsigned long long>(result->find_last("ms")->unsigned_integer()));
  ASSERT_TRUE(window.wait_exit(kPatience * 2).has_value());
}

// The page's controls near the top-left corner, where the window's own
// buttons float over it, with the sidebar open and then closed.
class WindowButtons : public Window, public ::testing::WithParamInterface<const char*> {};

TEST_P(WindowButtons, CoverNoControlOfThePage) {
  const std::string snapshot = home / (std::string("buttons-scale-") + GetParam() + ".png");
  auto run = run_script(script(R"js(
for (let i = 0; i < 400 && !document.querySelector(".v1-sidebar-toggle"); i++) await sleep(50);
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const envelope = JSON.parse(await call({cmd: "test_window_buttons"}));
const buttons = JSON.parse(envelope.value === undefined ? "[]" : JSON.stringify(envelope.value));
const controls = () => [...document.querySelectorAll("button, a[href], input, select, textarea, [role=button]")]
  .map((e) => ({name: e.getAttribute("aria-label") || e.textContent.trim().slice(0, 40), r: e.getBoundingClientRect()}))
  .filter(({r}) => r.width > 0 && r.height > 0);
const overlaps = () => {
  const found = [];
  for (const {name, r} of controls()) {
    for (const b of buttons) {
      if (r.left < b.x + b.width && b.x < r.right && r.top < b.y + b.height && b.y < r.bottom) found.push(name);
    }
  }
  return found;
};
await frame();
const open = overlaps();
document.querySelector(".v1-sidebar-toggle").click();
for (let i = 0; i < 100 && document.querySelector(".v1-shell")?.dataset.sidebarOpen !== "false"; i++) await sleep(50);
await frame();
const closed = overlaps();
document.querySelector(".v1-sidebar-toggle").click();
await frame();
return {buttons: buttons.length, open, closed, scale: devicePixelRatio};
)js"),
                        {"VERDANOOK_TEST_SNAPSHOT=" + snapshot, std::string("GDK_SCALE=") + GetParam()});
  ASSERT_RESULT(run);
  const json::Value& r = *run.result;
  // Close, minimize and maximize.
  EXPECT_EQ(r.find_last("buttons")->unsigned_integer(), 3u) << run.out;
  EXPECT_EQ(r.find_last("scale")->unsigned_integer(), std::stoull(GetParam()));
  EXPECT_EQ(r.find_last("open")->items().size(), 0u) << run.out;
  EXPECT_EQ(r.find_last("closed")->items().size(), 0u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Scales, WindowButtons, ::testing::Values("1", "2"));

TEST(NoDisplay, OneClearLineAndStatusOne) {
  TempDir home;
  common::SpawnOptions o;
  o.argv = {program("verdanook-desktop")};
  o.environment = environment({"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home.path()},
                              {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "BROADWAY_DISPLAY"});
  Running window(o);
  auto status = window.wait_exit(kPatience * 2);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(window.err(), "Verdanook desktop failed: cannot open display\n");
  EXPECT_EQ(window.out(), "");
}

}  // namespace
}  // namespace verdanook::desktop
