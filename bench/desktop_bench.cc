// Desktop backend throughput, by hand:
//   verdanook-desktop-bench terminal [MiB]   cat of a file through the terminal
//       registry with a page that acknowledges at once, against a bare read
//       loop on a pty running the same cat, and against script(1)
//   verdanook-desktop-bench semantic [lines] output events per second of a
//       semantic worker, acknowledged at once
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "apps/desktop/backend/semantic.h"
#include "apps/desktop/backend/terminal.h"
#include "common/json_write.h"
#include "common/spawn.h"
#include "common/uuid.h"

namespace desktop = verdanook::desktop;
namespace common = verdanook::common;
using Clock = std::chrono::steady_clock;

namespace {

// Times the desktop backend against simpler baselines. make_session builds a throwaway state root
// holding one session whose fake CLI follows a JSON scenario, and BenchApp stands in for the page:
// it acknowledges each output event inside emit and wakes the waiting benchmark on the exit event.
// terminal times a cat through the terminal registry, then the same cat over a bare pty read loop
// and under script(1); semantic times how fast a semantic worker emits output events. main makes a
// temporary base directory, runs one mode and removes the directory.
void write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // Failing to open the file or writing fewer bytes than asked ends the whole program with status
  // 2.
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::exit(2);
  std::fclose(f);
}

// A state root with one session under `base`, whose fake CLI follows `scenario`.
std::string make_session(const std::string& base, const common::Uuid& id, const std::string& scenario) {
  // The session directory is named by the canonical UUID text, under state/sessions in the base.
  std::string dir = base + "/state/sessions/" + id.canonical();
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  write_text(dir + "/session.json",
             R"({"schema_version":1,"id":")" + id.canonical() +
                 R"(","origin_host":"host","origin":"/tmp","baseline":")" + std::string(64, 'b') +
                 R"(","epoch":1,"phase":{"phase":"active","owner":"host"},"presentation":"terminal"})");
  write_text(dir + "/fake-scenario.json", scenario);
  // The tool is a shell script holding only its shebang; it becomes executable on the next line
  // and is named in BenchApp's environment as both harness and guest bridge.
  write_text(base + "/tool", "#!/bin/sh\n");
  std::filesystem::permissions(base + "/tool", std::filesystem::perms::owner_all);
  return dir;
}

// Acknowledges each output event as it is emitted; counts bytes.
class BenchApp final : public desktop::AppHandle {
 public:
  // VERDANOOK_CLI comes from the VERDANOOK_FAKE_SESSION_CLI macro, which must be defined at build
  // time.
  BenchApp(std::string base)
      : env_({{"VERDANOOK_HOME", base + "/state"},
              {"VERDANOOK_CLI", VERDANOOK_FAKE_SESSION_CLI},
              {"VERDANOOK_HARNESS", base + "/tool"},
              {"VERDANOOK_GUEST_BRIDGE", base + "/tool"}}) {}
  const desktop::Env& env() const override { return env_; }
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    if (event.ends_with("://output")) {
      ++events;
      // The backend alone: the page's parse is not measured.
      size_t h = payload.find("\"handle\":\"") + 10;
      std::string handle = payload.substr(h, 36);
      // The 11 skips "sequence": so strtoull parses the digits that follow.
      uint64_t sequence = std::strtoull(payload.c_str() + payload.find("\"sequence\":") + 11, nullptr, 10);
      size_t open = payload.find('[', payload.find("\"bytes\":"));
      // Bytes are counted as array elements: every comma from the '[' after "bytes": to the
      // payload's end, plus one, so [104,105] counts 2.
      bytes += static_cast<uint64_t>(std::count(payload.begin() + static_cast<long>(open), payload.end(), ',')) + 1;
      // Whichever registry pointer is set gets the acknowledgement; its result is ignored.
      if (terminals) (void)terminals->acknowledge({handle, sequence});
      if (workers) (void)workers->acknowledge({handle, sequence});
    } else if (event.ends_with("://exit")) {
      std::lock_guard lock(mutex_);
      exited_ = true;
      cv_.notify_all();
    }
    return {};
  }
  void wait_exit() {
    std::unique_lock lock(mutex_);
    // The predicate also covers an exit emitted before this wait begins.
    cv_.wait(lock, [&] { return exited_; });
  }
  // Set by the benchmark before open; a null pointer skips that acknowledgement.
  desktop::TerminalRegistry* terminals = nullptr;
  desktop::semantic::Registry* workers = nullptr;
  std::atomic<uint64_t> bytes{0}, events{0};

 private:
  desktop::MapEnv env_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool exited_ = false;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void terminal(size_t mib, const std::string& base) {
  std::string file = base + "/data";
  // Lines are 79 x's and a newline, 80 bytes; 13,108 of them make 1,048,640 bytes, so the resize
  // trims 64 to leave exactly 1 MiB.
  std::string line(79, 'x');
  line += '\n';
  std::string chunk;
  while (chunk.size() < (1 << 20)) chunk += line;
  chunk.resize(1 << 20);
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    for (size_t i = 0; i < mib; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  const std::string cat = "cat " + file;

  // Through the registry.
  auto id = common::Uuid::new_v7();
  // The scenario has the fake CLI run the cat as its shell.
  make_session(base, id, "{\"shell\":\"" + cat + "\"}");
  BenchApp app(base);
  double registry_s;
  uint64_t registry_bytes;
  {
    desktop::TerminalRegistry registry;
    app.terminals = &registry;
    auto start = Clock::now();
    // The registry gets the same 200 and 50 that the bare pty below gets as columns and rows.
    auto opened = registry.open(app, {id.canonical(), 200, 50});
    if (!opened) std::exit(3);
    app.wait_exit();
    // Registry time runs from open to the exit event.
    registry_s = seconds_since(start);
    registry_bytes = app.bytes;
    (void)registry.close({opened->handle});
  }

  // A bare read loop on a pty running the same command.
  common::PtyOptions options;
  options.argv = {"/bin/sh", "-c", cat};
  options.rows = 50;
  options.columns = 200;
  auto start = Clock::now();
  auto pty = common::spawn_pty(options);
  if (!pty) std::exit(4);
  uint64_t bare_bytes = 0;
  std::string buffer(16384, '\0');
  // The loop ends on end of file or any read error other than EAGAIN or EINTR, such as the error a
  // pty master gives once the child's side is closed.
  for (;;) {
    pollfd p{pty->master.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
    ssize_t n = ::read(pty->master.get(), buffer.data(), buffer.size());
    if (n > 0) {
      bare_bytes += static_cast<uint64_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    } else {
      break;
    }
  }
  (void)pty->child.wait();
  // Bare time includes spawning the pty and waiting for the child.
  double bare_s = seconds_since(start);

  start = Clock::now();
  // script runs the cat under its own pty, and everything it prints goes to /dev/null.
  std::string script = "script -q -c '" + cat + "' /dev/null > /dev/null";
  int rc = std::system(script.c_str());
  double script_s = seconds_since(start);

  // Each rate divides the requested MiB by the time taken, not the bytes counted.
  const double mb = static_cast<double>(mib);
  std::printf("terminal: %zu MiB of cat output\n", mib);
  std::printf("  registry (auto-ack):  %.2f s  %.1f MiB/s  (%llu bytes, %llu events)\n", registry_s, mb / registry_s,
              static_cast<unsigned long long>(registry_bytes), static_cast<unsigned long long>(app.events.load()));
  std::printf("  bare pty read loop:   %.2f s  %.1f MiB/s  (%llu bytes)\n", bare_s, mb / bare_s,
              static_cast<unsigned long long>(bare_bytes));
  std::printf("  script -q -c:         %.2f s  %.1f MiB/s  (exit %d)\n", script_s, mb / script_s, rc);
  // Below 1 means the registry is slower: a bare loop of 1 s against a registry of 2 s prints
  // 0.50.
  std::printf("  registry / bare: %.2f\n", bare_s / registry_s);
}

void semantic(size_t lines, const std::string& base) {
  std::string out;
  // Each line is a small JSON object; append_string then escapes the whole text as the scenario's
  // stdout string.
  for (size_t i = 0; i < lines; ++i) out += "{\"type\":\"message\",\"n\":" + std::to_string(i) + "}\n";
  auto id = common::Uuid::new_v7();
  std::string scenario = "{\"stdout\":";
  (void)common::json::append_string(scenario, out);
  // With exit_after_output set, the worker exits once its output is done, which makes the app see
  // an exit event and return from wait_exit.
  make_session(base, id, scenario + ",\"exit_after_output\":true}");
  BenchApp app(base);
  desktop::semantic::Registry registry;
  app.workers = &registry;
  auto start = Clock::now();
  auto opened = registry.open(app, {id.canonical()});
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    std::exit(3);
  }
  app.wait_exit();
  double s = seconds_since(start);
  std::printf("semantic: %llu events in %.2f s: %.0f events/s\n", static_cast<unsigned long long>(app.events.load()), s,
              static_cast<double>(app.events) / s);
  (void)registry.close({opened->handle});
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "terminal";
  // mkdtemp replaces the XXXXXX in the array itself.
  char base_template[] = "/tmp/verdanook-desktop-bench-XXXXXX";
  if (::mkdtemp(base_template) == nullptr) return 2;
  std::string base = base_template;
  // Defaults are 100 MiB and 20,000 lines; an unknown mode runs neither, and the directory is
  // still removed.
  if (what == "terminal") terminal(argc > 2 ? std::stoul(argv[2]) : 100, base);
  if (what == "semantic") semantic(argc > 2 ? std::stoul(argv[2]) : 20000, base);
  std::filesystem::remove_all(base);
  return 0;
}
