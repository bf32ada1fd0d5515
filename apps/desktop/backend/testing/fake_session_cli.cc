// A stand-in for the session CLI in the desktop backend's tests. It accepts
// the real command line, records how it was started in invocation.json in
// its working directory (the session directory) and then does what
// fake-scenario.json there says, so parallel tests never share a script.
//
// Terminal mode (no "--presentation semantic_rpc"), scenario keys:
//   "shell": "<command>"  exec /bin/sh -c <command> on the terminal
//   "burst": N            raw mode; write N bytes (i % 251) and exit 0
//   otherwise             raw-mode echo: every byte read is written back;
//                         "SIZE <rows> <columns>\r\n" on SIGWINCH; exit 0 on
//                         Ctrl-D; "never_read": true stops reading at all
// JSON-lines mode, scenario keys:
//   "stdout": "<text>"    written to stdout at start (exact bytes; texts
//                         here may also be arrays of byte values)
//   "stderr": "<text>"    written to stderr at start
//   "exit_after_output": true   exit 0 right after writing them
//   "grandchild": true    leave a `sleep 60` in its own session holding stdout
//   "ignore_eof": true    keep running after stdin ends
//   "after_get_state": "<text>" written after each get_state response
//   "stderr_flood": true  then write numbered lines to stderr without pause
// Either mode:
//   "ignore_hup": true    SIGHUP ignored (the shell of "shell" inherits it),
//                         already when invocation.json appears
// Every input line is appended to received.jsonl as received; a line with
// "type":"get_state" is answered {"type":"response","command":"get_state","success":true}.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_read.h"
#include "common/json_parse.h"
#include "common/json_write.h"

namespace json = verdanook::common::json;

namespace {

volatile sig_atomic_t g_resized = 0;

void on_winch(int) { g_resized = 1; }

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
}

void write_file(const char* path, std::string_view data, bool append) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return;
  write_all(fd, data);
  ::close(fd);
}

std::string env_or_null(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return "null";
  std::string out;
  (void)json::append_string(out, v);
  return out;
}

void record_invocation(int argc, char** argv) {
  std::string out = "{\"argv\":[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) out += ',';
    (void)json::append_string(out, argv[i]);
  }
  char cwd[4096];
  out += "],\"cwd\":";
  (void)json::append_string(out, ::getcwd(cwd, sizeof cwd) ? cwd : "");
  out += ",\"TERM\":" + env_or_null("TERM") + ",\"COLORTERM\":" + env_or_null("COLORTERM") +
         ",\"SHELL\":" + env_or_null("SHELL");
  out += std::string(",\"isatty\":") + (::isatty(0) ? "true" : "false");
  winsize ws{};
  if (::ioctl(0, TIOCGWINSZ, &ws) == 0) {
    out += ",\"rows\":" + std::to_string(ws.ws_row) + ",\"columns\":" + std::to_string(ws.ws_col);
  }
  out += std::string(",\"group_leader\":") + (::getpgrp() == ::getpid() ? "true" : "false");
  out += std::string(",\"session_leader\":") + (::getsid(0) == ::getpid() ? "true" : "false");
  out += ",\"pid\":" + std::to_string(::getpid());
  // SIGPIPE's disposition and the mask as the child found them.
  struct sigaction sa{};
  ::sigaction(SIGPIPE, nullptr, &sa);
  sigset_t mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &mask);
  out += std::string(",\"sigpipe_default\":") + (sa.sa_handler == SIG_DFL ? "true" : "false");
  out +=
      std::string(",\"mask_empty\":") + (sigismember(&mask, SIGTERM) || sigismember(&mask, SIGINT) ? "false" : "true");
  int open_fds = 0;
  for (int fd = 3; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++open_fds;
  }
  out += ",\"extra_fds\":" + std::to_string(open_fds) + "}\n";
  write_file("invocation.json", out, false);
}

struct Scenario {
  json::Document doc;
  const json::Value* get(std::string_view key) const { return doc.find_last(key); }
  // A text, or an array of byte values (for bytes that are not UTF-8).
  std::string text(std::string_view key) const {
    const json::Value* v = get(key);
    if (v == nullptr) return {};
    if (v->type() != json::Type::Array) return std::string(v->text());
    std::string out;
    for (const json::Value& b : v->items()) out += static_cast<char>(b.unsigned_integer());
    return out;
  }
  bool flag(std::string_view key) const {
    const json::Value* v = get(key);
    return v != nullptr && v->boolean();
  }
};

Scenario load_scenario() {
  Scenario s;
  auto text = verdanook::common::read_regular_file("fake-scenario.json", 64 << 20);
  if (text) {
    if (auto doc = json::parse(*text)) s.doc = std::move(*doc);
  }
  return s;
}

int terminal_mode(const Scenario& s) {
  if (s.get("shell") != nullptr) {
    std::string command = s.text("shell");
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    return 127;
  }
  termios raw{};
  if (::tcgetattr(0, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
  }
  if (const json::Value* burst = s.get("burst")) {
    std::string data(burst->unsigned_integer(), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    write_all(1, data);
    return 0;
  }
  if (s.flag("never_read")) {
    for (;;) ::pause();
  }
  struct sigaction sa{};
  sa.sa_handler = on_winch;
  ::sigaction(SIGWINCH, &sa, nullptr);
  write_all(1, "READY\r\n");
  char buf[4096];
  for (;;) {
    if (g_resized) {
      g_resized = 0;
      winsize ws{};
      ::ioctl(0, TIOCGWINSZ, &ws);
      write_all(1, "SIZE " + std::to_string(ws.ws_row) + " " + std::to_string(ws.ws_col) + "\r\n");
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 4) return 0;
    }
    write_all(1, std::string_view(buf, static_cast<size_t>(n)));
  }
}

int json_lines_mode(const Scenario& s) {
  if (s.flag("grandchild")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  write_all(2, s.text("stderr"));
  write_all(1, s.text("stdout"));
  if (s.flag("exit_after_output")) return 0;
  if (s.flag("stderr_flood")) {
    const std::string filler(100, 'e');
    for (uint64_t n = 0;; ++n) write_all(2, "diagnostic " + std::to_string(n) + " " + filler + "\n");
  }
  const std::string after = s.text("after_get_state");
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      write_file("received.jsonl", line, true);
      if (line.find("\"type\":\"get_state\"") != std::string::npos) {
        write_all(1, "{\"type\":\"response\",\"command\":\"get_state\",\"success\":true}\n");
        write_all(1, after);
      }
    }
  }
  if (s.flag("ignore_eof")) {
    for (;;) ::pause();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Scenario scenario = load_scenario();
  if (scenario.flag("ignore_hup")) ::signal(SIGHUP, SIG_IGN);
  record_invocation(argc, argv);
  bool semantic = false;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--presentation" && std::string_view(argv[i + 1]) == "semantic_rpc")
      semantic = true;
  }
  return semantic ? json_lines_mode(scenario) : terminal_mode(scenario);
}
