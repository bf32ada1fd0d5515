/*
 * Locates the prebuilt guest kernel and RAM disk, builds QEMU's command line and boots it under
 * setpriv, collecting the guest's virtio console from one end of a socketpair and QEMU's merged
 * stdout and stderr from a pipe, each capped at kOutputLimit. test_image checks the prerequisites
 * first and otherwise yields a one-line reason. boot passes descriptor 3 to qemu_arguments and
 * polls both streams until both end or the deadline passes, killing the process group on timeout.
 * It then reaps QEMU and reads the kernel's serial log from a temporary file. BootResult::lines
 * afterwards picks prefixed lines out of the collected console.
 */
#include "tests/support/guest_vm.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "common/fd_io.h"
#include "common/spawn.h"
#include "common/test_guest.h"
#include "common/unique_fd.h"
#include "tests/support/testing.h"

namespace verdanook::testing::guest_vm {

namespace {

using Clock = std::chrono::steady_clock;

std::string image_dir() { return binary_dir() + "/guest-image"; }

bool on_path(const std::string& program) {
  // The program name goes in as the shell's $0, so it is never spliced into the script text; the
  // status is 0 only when the shell finds it.
  auto r = run_command({"sh", "-c", "command -v \"$0\"", program});
  return r.status == 0;
}

std::string first_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are stripped first, so "no qemu\nmore\n" yields "no qemu" and a lone "no
  // qemu\n" does not come out empty.
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// What a test keeps of a guest's console or of QEMU's output; the rest is
// read and dropped, so a guest that floods its console cannot stall.
constexpr size_t kOutputLimit = 16 << 20;

// Reads what `fd` has into `into`; false at its end or on an error.
bool drain(int fd, std::string& into) {
  char buf[16384];
  auto n = common::read_some(fd, buf, sizeof buf);
  // nullopt is a read error and 0 is end of input; both close the stream for boot's loop.
  if (!n || *n == 0) return false;
  // Room left is the limit minus what is kept, floored at 0, so once full the bytes are still read
  // and dropped. The call still returns true, which keeps the pipe or socket drained.
  into.append(buf, std::min(*n, kOutputLimit - std::min(kOutputLimit, into.size())));
  return true;
}

}  // namespace

// Splits on '\n' and also keeps a final line that has no newline; start = end + 1 past the size
// ends the loop. For example, "vzl: ok\r\n" with prefix "vzl: " gives "ok".
std::vector<std::string> BootResult::lines(std::string_view prefix) const {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < console.size()) {
    size_t end = console.find('\n', start);
    if (end == std::string::npos) end = console.size();
    std::string_view line(console.data() + start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(prefix)) out.emplace_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return out;
}

std::expected<Image, std::string> test_image() {
  const std::string dir = image_dir();
  // The build leaves this file when it could not make the image, and its first line is the reason
  // returned.
  if (exists(dir + "/unavailable")) return std::unexpected(first_line(read_file(dir + "/unavailable")));
  Image image{dir + "/vmlinuz", dir + "/initramfs.cpio"};
  if (!exists(image.kernel) || !exists(image.initramfs))
    return std::unexpected("the guest image was not built (build the target guest-image)");
  if (!on_path("qemu-system-x86_64")) return std::unexpected("qemu-system-x86_64 is not installed");
  if (!on_path("setpriv")) return std::unexpected("setpriv is not installed");
  return image;
}

std::vector<std::string> qemu_arguments(const Image& image, const BootOptions& options, int console_fd,
                                        const std::string& kernel_log) {
  // A panic reboots at once, which -no-reboot turns into QEMU's end.
  std::string append = "console=ttyS0 quiet panic=-1 ";
  append += common::test_guest::kMarker;
  // init runs this program and powers off; without it, init reads commands from console_input.
  if (!options.run.empty()) append += " vzl.run=" + options.run;
  for (const auto& a : options.kernel_arguments) append += " " + a;
  return {
      // No KVM on the machines this runs on; several vCPU threads still help.
      "-accel",      "tcg,thread=multi",
      "-nodefaults", "-no-user-config",
      "-nographic",  "-no-reboot",
      "-machine",    "q35",
      "-cpu",        "max",
      "-smp",        std::to_string(options.cpus),
      "-m",          std::to_string(options.memory_mib),
      "-kernel",     image.kernel,
      "-initrd",     image.initramfs,
      "-append",     append,
      "-device",     "virtio-rng-pci",
      "-chardev",    "socket,id=console,fd=" + std::to_string(console_fd),
      "-device",     "virtio-serial-pci",
      "-device",     "virtconsole,chardev=console",
      "-chardev",    "file,id=kernel,path=" + kernel_log,
      "-serial",     "chardev:kernel",
  };
}

std::expected<BootResult, std::string> boot(const Image& image, const BootOptions& options) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected("socketpair: " + common::os_error_text(errno));
  common::UniqueFd ours(pair[0]), theirs(pair[1]);

  // The guest's console end is the child's descriptor 3.
  common::SpawnOptions spawn_options;
  // With --pdeathsig KILL, QEMU gets SIGKILL when the test process dies, so no guest outlives a
  // crashed test.
  spawn_options.argv = {"setpriv", "--pdeathsig", "KILL", "--", "qemu-system-x86_64"};
  TempDir dir;
  // The log lives in dir, so it is read at the end, before boot returns.
  const std::string kernel_log = dir / "kernel.log";
  for (auto& a : qemu_arguments(image, options, 3, kernel_log)) spawn_options.argv.push_back(std::move(a));
  spawn_options.stdin_mode = common::StreamMode::Null;
  spawn_options.stdout_mode = common::StreamMode::Pipe;
  spawn_options.stderr_to_stdout = true;
  // A group of its own lets kill_group reach QEMU on timeout without signalling the test.
  spawn_options.new_process_group = true;
  spawn_options.pass_fds = {theirs.get()};
  // Taken before spawning, so the limit and result.seconds both include QEMU's start-up.
  const auto started = Clock::now();
  auto child = common::spawn(spawn_options);
  if (!child) return std::unexpected("cannot start qemu-system-x86_64: " + common::os_error_text(child.error().code));
  // Closing the parent's copy of the guest's end matters: otherwise the console would never report
  // end of input after QEMU exits, and the loop would run on to the deadline.
  theirs.reset();

  BootResult result;
  result.pid = child->pid();
  if (!options.console_input.empty()) {
    // Small enough for the socket buffer; the guest reads it when it is up.
    (void)::send(ours.get(), options.console_input.data(), options.console_input.size(), MSG_NOSIGNAL);
  }
  const auto deadline = started + options.limit;
  bool console_open = true, output_open = true;
  while (console_open || output_open) {
    // Recomputed each round, so a poll cut short by EINTR or a one-second tick never stretches the
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      (void)child->kill_group(SIGKILL);
      break;
    }
    // A descriptor of -1 makes poll skip a stream that has already ended.
    pollfd fds[2] = {{console_open ? ours.get() : -1, POLLIN, 0},
                     {output_open ? child->stdout_fd.get() : -1, POLLIN, 0}};
    // Waits at most one second, or less when the deadline is nearer.
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // EINTR falls through to the continue below; any other poll error ends the collection.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // Any revents, including POLLHUP or POLLERR, leads to a read, and that read's end or error is
    // what marks the stream closed.
    if (fds[0].revents && !drain(ours.get(), result.console)) console_open = false;
    if (fds[1].revents && !drain(child->stdout_fd.get(), result.qemu_output)) output_open = false;
  }
  // The console and QEMU's output have ended (or QEMU was killed): reap it.
  auto status = child->wait();
  result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // A signal death maps like a shell's, e.g. SIGKILL (9) gives 137. If wait fails, status stays
  // -1.
  if (status) result.status = status->exited ? status->code : 128 + status->signal;
  // QEMU may die before it creates the file, so a missing log leaves kernel_log empty.
  if (exists(kernel_log)) result.kernel_log = read_file(kernel_log);
  return result;
}

}  // namespace verdanook::testing::guest_vm
