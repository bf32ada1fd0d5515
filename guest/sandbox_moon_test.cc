// The built sandbox supervisor in a test moon (test_moon/enter.sh): a private
// mount namespace with a tmpfs root holding the fixed paths, a fake tool
// server (test_moon/tool-server.js) that reports what it sees, and a recorder
// in front of bwrap that keeps the exact argv. The real /run and the host's
// files are never touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "guest/sandbox_command.h"
#include "guest/test_support.h"
#include "tests/support/peer.h"
#include "tests/support/testing.h"

namespace verdanook::guest::sandbox {
namespace {

using namespace test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace vt = verdanook::testing;

const char* kStatusIdle = "{\"diagnostic\":\"\",\"running\":false}\n";
const char* kErrorReply = "{\"error\":\"Unknown sandbox operation\"}\n";

// Why the moon cannot be built here, or empty.
std::string moon_unavailable() {
  static const std::string reason = []() -> std::string {
    for (const char* tool : {"/usr/bin/bwrap", "/bin/setpriv", "/usr/bin/node", "/usr/bin/unshare"}) {
      if (!exists(tool)) return std::string(tool) + " is not installed";
    }
    if (vt::run_command({"unshare", "--mount", "--propagation", "private", "true"}).status != 0)
      return "the kernel refuses a private mount namespace";
    auto bwrap = vt::run_command({"/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/usr/bin/bwrap",
                                  "--unshare-user", "--ro-bind", "/", "/", "/bin/true"});
    if (bwrap.status != 0) return "bubblewrap cannot make a user namespace here: " + bwrap.output;
    return "";
  }();
  return reason;
}

struct Status {
  std::string diagnostic;
  bool running = false;
};

class SandboxMoon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = moon_unavailable(); !why.empty()) GTEST_SKIP() << vt::machine_reason(why);
    for (const char* d : {"run-verdanook", "run-verdanook/tool-channel", "workspace", "zuzi", "record"})
      vt::make_dirs(dir_ / d);
    ASSERT_EQ(::chmod((dir_ / "record").c_str(), 0777), 0);
    ASSERT_EQ(::chown((dir_ / "workspace").c_str(), 1000, 1000), 0);
    std::string moon = vt::source_dir() + "/guest/test_moon/";
    vt::write_file(dir_ / "zuzi/tool-server.ts", vt::read_file(moon + "tool-server.js"));
    vt::write_file(dir_ / "bwrap-recorder", vt::read_file(moon + "bwrap-recorder"), 0755);
    socket_ = dir_ / "run-verdanook/sandbox.sock";
  }

  void TearDown() override {
    if (supervisor_.pid() > 0) {
      (void)supervisor_.kill(SIGKILL);
      (void)supervisor_.wait();
    }
  }

  // Starts the supervisor in a new moon; `environment` is added to ours,
  // from which every proxy variable is removed first.
  void start(const std::string& rosetta = "none", const std::vector<std::string>& environment = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      bool proxy = entry.starts_with("no_proxy=");
      for (const char* name : kProxyVariables) proxy = proxy || entry.starts_with(std::string(name) + "=");
      if (!proxy) env.emplace_back(entry);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<std::string> argv = {"unshare",       "--mount",
                                     "--propagation", "private",
                                     "/bin/sh",       vt::source_dir() + "/guest/test_moon/enter.sh",
                                     dir_.path(),     binary("verdanook-sandbox"),
                                     rosetta};
    if (careless_starter_) argv.push_back("careless");
    common::SpawnOptions options{.argv = argv, .environment = env, .stdout_mode = common::StreamMode::Null};
    auto child = common::spawn(options);
    ASSERT_TRUE(child.has_value());
    supervisor_ = std::move(*child);
  }

  void start_serving(const std::string& rosetta = "none", const std::vector<std::string>& environment = {}) {
    start(rosetta, environment);
    const bool serving = wait_until([&] { return exists(socket_) || !running(); }) && running();
    ASSERT_TRUE(serving) << "the supervisor never listened: " << report();
  }

  // How the supervisor ended, or that it still runs, and its last words.
  std::string report() {
    const auto status = supervisor_.try_wait();
    const std::optional<common::ExitStatus> ended = status ? *status : std::nullopt;
    return vt::peer_report("verdanook-sandbox", ended, read_all(supervisor_.stderr_fd.get(), ended ? 1s : 100ms));
  }

  bool running() { return !supervisor_.try_wait().value_or(std::nullopt).has_value(); }

  // One exchange: sends `request`, half-closes, reads the reply.
  std::string request(std::string_view request_bytes) {
    UniqueFd fd = unix_connect(socket_);
    EXPECT_TRUE(fd.valid());
    send_all(fd.get(), request_bytes);
    ::shutdown(fd.get(), SHUT_WR);
    return read_all(fd.get(), 30s);
  }

  Status status(std::string_view operation = "status\n") {
    std::string reply = request(operation);
    EXPECT_TRUE(reply.ends_with("\n")) << reply;
    json parsed = json::parse(reply, nullptr, false);
    if (!parsed.is_object()) {
      ADD_FAILURE() << "not a status reply: " << reply;
      return {};
    }
    return {parsed.value("diagnostic", ""), parsed.value("running", false)};
  }

  // The tool server's report, once it has written it (after a start).
  json probe() {
    std::string path = dir_ / "workspace/probe.json";
    EXPECT_TRUE(wait_until([&] { return exists(path); })) << "the tool server never reported";
    return exists(path) ? json::parse(vt::read_file(path)) : json();
  }

  std::vector<std::string> recorded_argv() {
    std::string raw = vt::read_file(dir_ / "record/argv");
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
      argv.push_back(raw.substr(start, nul - start));
    return argv;
  }

  // Every process below the supervisor.
  std::vector<pid_t> descendants() {
    std::vector<pid_t> all, todo = {supervisor_.pid()};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      for (pid_t c : children_of(p)) {
        all.push_back(c);
        todo.push_back(c);
      }
    }
    return all;
  }

  void set_mode(const std::string& mode) { vt::write_file(dir_ / "workspace/mode", mode + "\n"); }

  // The link targets of `pid`'s descriptors from 3 up.
  std::set<std::string> descriptor_targets(pid_t pid) {
    std::set<std::string> targets;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      if (std::stoi(entry.path().filename().string()) < 3) continue;
      auto target = std::filesystem::read_symlink(entry.path(), error);
      if (!error) targets.insert(target.string());
    }
    return targets;
  }

  vt::TempDir dir_;
  std::string socket_;
  common::Child supervisor_;
  bool careless_starter_ = false;  // see enter.sh
};

TEST_F(SandboxMoon, RequestTable) {
  start_serving();
  const std::pair<std::string, std::string> cases[] = {
      {"status\n", kStatusIdle},
      {" status\r\n", kStatusIdle},
      {"\xc2\xa0status\n", kStatusIdle},
      {"status", kStatusIdle},  // end of input without a line feed
      {"STATUS\n", kErrorReply},
      {"", kErrorReply},
      {std::string(33, 'x'), kErrorReply},
      {std::string(27, ' ') + "status", kErrorReply},  // cut to "statu"
      {std::string(26, ' ') + "status" + "\nignored", kStatusIdle},
  };
  for (const auto& [sent, reply] : cases) {
    SCOPED_TRACE(::testing::PrintToString(sent));
    EXPECT_EQ(request(sent), reply);
  }
  EXPECT_TRUE(running());
  // The socket is the owner's alone, from the start.
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (vt::is_root()) {
    std::string path = socket_;
    int as_nobody = vt::run_as_nobody(
        [](void* p) {
          UniqueFd fd = unix_connect(*static_cast<std::string*>(p));
          return !fd.valid() && errno == EACCES;
        },
        &path);
    EXPECT_EQ(as_nobody, 0) << "nobody could connect to the sandbox socket";
  }
}

TEST_F(SandboxMoon, InvalidUtf8RequestEndsTheSupervisor) {
  start_serving();
  EXPECT_EQ(request("\xff\n"), "");
  auto status = supervisor_.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(read_all(supervisor_.stderr_fd.get()), "verdanook-sandbox: stream did not contain valid UTF-8\n");
}

TEST_F(SandboxMoon, SilentClientIsDroppedWithoutReplyAndTheNextIsServed) {
  start_serving();
  UniqueFd silent = unix_connect(socket_);
  ASSERT_TRUE(send_all(silent.get(), "sta"));
  // Dropped after the supervisor's 10 s receive timeout, with no reply.
  EXPECT_EQ(read_all(silent.get(), 30s), "");
  EXPECT_EQ(request("status\n"), kStatusIdle);
  EXPECT_TRUE(running());
}

// The 10 s bound is for the whole request: a byte every second never
// gets the client more time.
TEST_F(SandboxMoon, TricklingClientIsDroppedWithinTheRequestBound) {
  start_serving();
  UniqueFd slow = unix_connect(socket_);
  const auto began = std::chrono::steady_clock::now();
  bool dropped = false;
  std::string reply;
  for (int i = 0; i < 40 && !dropped; ++i) {
    ::send(slow.get(), "x", 1, MSG_NOSIGNAL);
    if (readable(slow.get(), 1000ms)) {
      reply = read_all(slow.get(), 1s);
      dropped = true;
    }
  }
  const auto held = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(dropped);
  EXPECT_EQ(reply, "");
  EXPECT_LT(held, 25s) << "held for " << std::chrono::duration_cast<std::chrono::seconds>(held).count() << " s";
  EXPECT_EQ(request("status\n"), kStatusIdle);
}

TEST_F(SandboxMoon, StaleSocketFileEndsStartUp) {
  vt::write_file(socket_, "");
  start();
  auto status = supervisor_.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(read_all(supervisor_.stderr_fd.get()),
            "verdanook-sandbox: Address already in use (os error " + std::to_string(EADDRINUSE) + ")\n");
  EXPECT_TRUE(exists(socket_));  // never removed
}

TEST_F(SandboxMoon, StartStartStopStop) {
  vt::write_file(dir_ / "workspace/stderr.bin", "tool server up\n");
  start_serving();
  EXPECT_TRUE(status("start\n").running);
  ASSERT_EQ(probe().value("cwd", ""), "/workspace");
  auto sandboxes = children_of(supervisor_.pid());
  ASSERT_EQ(sandboxes.size(), 1u);
  // The reader thread's name, cut to the 15 bytes Linux allows.
  auto names = thread_names(supervisor_.pid());
  EXPECT_NE(std::find(names.begin(), names.end(), "sandbox-diagnos"), names.end());

  // A second start starts nothing more.
  EXPECT_TRUE(status("start\n").running);
  EXPECT_EQ(children_of(supervisor_.pid()), sandboxes);

  ASSERT_TRUE(wait_until([&] { return status().diagnostic == "tool server up\n"; }));
  Status stopped = status("stop\n");
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.diagnostic, "tool server up\n");  // kept after the stop
  EXPECT_TRUE(children_of(supervisor_.pid()).empty());

  stopped = status("stop\n");
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.diagnostic, "tool server up\n");
  EXPECT_TRUE(running());
}

TEST_F(SandboxMoon, ServerThatExitsByItselfThenStartsAgainWithAnEmptyDiagnostic) {
  vt::write_file(dir_ / "workspace/stderr.bin", "bye\n");
  set_mode("exit 3");
  start_serving();
  EXPECT_TRUE(status("start\n").diagnostic.size() <= 4);
  Status ended;
  ASSERT_TRUE(wait_until([&] {
    ended = status();
    return !ended.running && ended.diagnostic == "bye\n";
  })) << ended.diagnostic;
  EXPECT_EQ(status("stop\n").diagnostic, "bye\n");  // nothing to kill; nothing lost

  ::unlink((dir_ / "workspace/stderr.bin").c_str());
  ::unlink((dir_ / "workspace/probe.json").c_str());
  set_mode("sleep");
  Status again = status("start\n");
  EXPECT_TRUE(again.running);
  EXPECT_EQ(again.diagnostic, "");
  probe();
  EXPECT_TRUE(status().running);
}

TEST_F(SandboxMoon, DiagnosticKeepsTheLast4096BytesWithACutCharacterReplaced) {
  // 10,000 bytes; "é" (2 bytes) straddles the start of the last 4096.
  std::string text = std::string(5903, 'a') + "\xc3\xa9";
  for (int i = 0; text.size() < 10000; ++i) text += "line " + std::to_string(i) + " \xe2\x9c\x93\n";
  text.resize(10000);
  vt::write_file(dir_ / "workspace/stderr.bin", text);
  set_mode("exit 0");
  start_serving();
  status("start\n");
  // The cut "é" leaves its second byte, shown as U+FFFD; the rest is whole.
  const std::string expected = "\xEF\xBF\xBD" + text.substr(10000 - 4096 + 1);
  Status ended;
  ASSERT_TRUE(wait_until([&] {
    ended = status();
    return !ended.running && ended.diagnostic == expected;
  })) << ended.diagnostic.size();
}

TEST_F(SandboxMoon, ProxyVariables) {
  start_serving("none", {"HTTPS_PROXY=", "HTTP_PROXY=http://\xff/", "NO_PROXY=.local", "no_proxy=.never",
                         "https_proxy=http://p:3128"});
  EXPECT_TRUE(status("start\n").running);
  json seen = probe();
  std::vector<std::string> expected = launch_command(LaunchInputs{[](const char* name) -> std::optional<std::string> {
                                                                    std::string n = name;
                                                                    if (n == "HTTPS_PROXY") return "";
                                                                    if (n == "NO_PROXY") return ".local";
                                                                    if (n == "https_proxy") return "http://p:3128";
                                                                    return std::nullopt;
                                                                  },
                                                                  false});
  expected.erase(expected.begin(), expected.begin() + 5);  // the recorder stands where bwrap is
  EXPECT_EQ(recorded_argv(), expected);
  const json& env = seen["env"];
  EXPECT_EQ(env.value("HTTPS_PROXY", "unset"), "");
  EXPECT_EQ(env.value("NO_PROXY", "unset"), ".local");
  EXPECT_EQ(env.value("https_proxy", "unset"), "http://p:3128");
  EXPECT_FALSE(env.contains("HTTP_PROXY"));
  EXPECT_FALSE(env.contains("no_proxy"));
}

TEST_F(SandboxMoon, RosettaBindOnlyForADirectory) {
  const std::pair<const char*, bool> cases[] = {{"none", false}, {"dir", true}, {"file", false}, {"link", true}};
  for (const auto& [kind, bound] : cases) {
    SCOPED_TRACE(kind);
    TearDown();
    supervisor_ = common::Child();
    ::unlink(socket_.c_str());
    ::unlink((dir_ / "workspace/probe.json").c_str());
    start_serving(kind);
    EXPECT_TRUE(status("start\n").running);
    json seen = probe();
    auto argv = recorded_argv();
    std::vector<std::string> bind = {"--ro-bind", "/run/rosetta", "/run/rosetta"};
    bool has_bind = std::search(argv.begin(), argv.end(), bind.begin(), bind.end()) != argv.end();
    EXPECT_EQ(has_bind, bound);
    EXPECT_EQ(seen.value("sees_rosetta", !bound), bound);
  }
}

TEST_F(SandboxMoon, RealBubblewrapRunIsolatesTheToolServer) {
  // The supervisor's starter leaves it a descriptor without close-on-exec.
  vt::write_file(dir_ / "inherited", "");
  start_serving();
  // The start request's connection is open while the sandbox starts.
  EXPECT_TRUE(status("start\n").running);
  json seen = probe();
  EXPECT_EQ(seen.value("uid", -1), 0);
  EXPECT_EQ(seen.value("gid", -1), 0);
  EXPECT_EQ(seen.value("pid", -1), 2);  // bwrap's reaper is 1 in the new pid namespace
  EXPECT_EQ(seen.value("cwd", ""), "/workspace");
  std::set<std::string> names;
  for (const auto& [name, value] : seen["env"].items()) names.insert(name);
  // bwrap's --chdir adds PWD.
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "NODE_USE_ENV_PROXY", "PATH", "PWD"}));
  EXPECT_EQ(seen["env"].value("PATH", ""), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_FALSE(seen.value("sees_sandbox_socket", true));
  EXPECT_FALSE(seen.value("sees_run_verdanook", true));
  EXPECT_TRUE(seen.value("sees_tool_channel", false));
  // No descriptor of the supervisor, of any kind (its listener, the open
  // client connection, the diagnostic pipe's read end, what its starter left
  // it), reached the sandbox or the processes building it; the diagnostic
  // pipe's write end is their stderr.
  std::set<std::string> ours = descriptor_targets(supervisor_.pid());
  ASSERT_TRUE(ours.contains(dir_ / "inherited")) << "the moon left no inherited descriptor";
  for (const auto& [fd, target] : seen["fds"].items()) {
    if (std::stoi(fd) < 3) continue;
    EXPECT_FALSE(ours.contains(target.get<std::string>())) << fd << " -> " << target;
  }
  std::vector<pid_t> sandbox = descendants();
  ASSERT_GE(sandbox.size(), 3u);
  for (pid_t p : sandbox) {
    for (const std::string& target : descriptor_targets(p)) EXPECT_FALSE(ours.contains(target)) << p << ": " << target;
  }
}

// An ignored SIGCHLD would let the kernel reap the sandbox unseen: stop
// would fail to wait for it and end the supervisor.
TEST_F(SandboxMoon, InheritedSignalStateIsUndone) {
  careless_starter_ = true;
  start_serving();
  EXPECT_TRUE(status("start\n").running);
  probe();
  EXPECT_FALSE(status("stop\n").running);
  EXPECT_TRUE(running()) << report();
  EXPECT_TRUE(status("start\n").running);
  EXPECT_EQ(children_of(supervisor_.pid()).size(), 1u);
}

TEST_F(SandboxMoon, ClientLeavingBeforeTheReplyEndsSupervisorAndSandbox) {
  start_serving();
  EXPECT_TRUE(status("start\n").running);
  probe();
  std::vector<pid_t> sandbox = descendants();
  ASSERT_FALSE(sandbox.empty());
  {
    UniqueFd fd = unix_connect(socket_);
    ASSERT_TRUE(send_all(fd.get(), "status"));
  }  // closed before any reply
  auto status = supervisor_.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(read_all(supervisor_.stderr_fd.get()),
            "verdanook-sandbox: Broken pipe (os error " + std::to_string(EPIPE) + ")\n");
  EXPECT_TRUE(wait_until([&] { return std::none_of(sandbox.begin(), sandbox.end(), alive); }))
      << "the sandbox outlived its supervisor";
}

// A tool server that tries to outlive the sandbox: it unpins the sandbox's
// reaper (or is refused) and keeps a heartbeat.
class HostileToolServer : public SandboxMoon {
 protected:
  void SetUp() override {
    SandboxMoon::SetUp();
    if (IsSkipped()) return;
    vt::write_file(dir_ / "workspace/unpin", vt::read_file(binary("sandbox-unpin")), 0755);
    set_mode("unpin");
    start_serving();
    ASSERT_TRUE(status("start\n").running);
    std::string report = dir_ / "workspace/unpin.json";
    ASSERT_TRUE(wait_until([&] { return exists(report); })) << "the tool server never tried";
    attempts_ = json::parse(vt::read_file(report));
    ASSERT_TRUE(wait_until([&] { return exists(dir_ / "workspace/heartbeat"); }));
    sandbox_ = descendants();
    ASSERT_GE(sandbox_.size(), 3u);  // setpriv become bwrap, the reaper, node
  }

  std::string heartbeat() { return vt::read_file(dir_ / "workspace/heartbeat"); }

  // True once no process of the sandbox is left and the heartbeat has
  // stood still for a second.
  bool sandbox_gone() {
    if (!wait_until([&] { return std::none_of(sandbox_.begin(), sandbox_.end(), alive); })) return false;
    std::string before = heartbeat();
    std::this_thread::sleep_for(1s);
    return heartbeat() == before;
  }

  json attempts_;
  std::vector<pid_t> sandbox_;
};

TEST_F(HostileToolServer, IsRefusedWhatWouldUnpinItsReaper) {
  EXPECT_EQ(attempts_.value("unpin", 0), EPERM) << attempts_;
  EXPECT_EQ(attempts_.value("process_vm_writev", 0), EPERM) << attempts_;
  EXPECT_NE(attempts_.value("unshare_user", 0), 0) << attempts_;
}

TEST_F(HostileToolServer, StopEndsTheWholeSandboxBeforeItAnswers) {
  EXPECT_FALSE(status("stop\n").running);
  // Already gone when the reply came.
  for (pid_t p : sandbox_) EXPECT_FALSE(alive(p)) << "pid " << p;
  EXPECT_TRUE(sandbox_gone()) << attempts_;
  // A new start runs one sandbox, not a second beside the first.
  ::unlink((dir_ / "workspace/unpin.json").c_str());
  EXPECT_TRUE(status("start\n").running);
  ASSERT_TRUE(wait_until([&] { return exists(dir_ / "workspace/unpin.json"); }));
  EXPECT_EQ(children_of(supervisor_.pid()).size(), 1u);
}

TEST_F(HostileToolServer, KilledSupervisorTakesTheSandboxAlong) {
  ASSERT_TRUE(supervisor_.kill(SIGKILL).has_value());
  ASSERT_TRUE(supervisor_.wait().has_value());
  EXPECT_TRUE(sandbox_gone()) << attempts_;
}

TEST_F(HostileToolServer, SupervisorEndingOnAnErrorTakesTheSandboxAlong) {
  EXPECT_EQ(request("\xff\n"), "");  // invalid UTF-8 ends the supervisor
  auto ended = supervisor_.wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 1);
  EXPECT_TRUE(sandbox_gone()) << attempts_;
}

}  // namespace
}  // namespace verdanook::guest::sandbox
