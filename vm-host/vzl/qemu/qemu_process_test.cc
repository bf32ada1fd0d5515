#include "vm-host/vzl/qemu/qemu_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "common/fd_io.h"
#include "common/os_error.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/qemu/test_reach.h"

namespace verdanook::vzl::qemu {
namespace {

namespace t = verdanook::testing;
using common::UniqueFd;

// Everything the child writes, up to its end (bounded by the patience).
std::string outputOf(QemuChild& child) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + t::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.output.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    auto n = common::read_some(child.output.get(), buffer, sizeof buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
  return out;
}

// "Name:\tvalue" lines of /proc/<pid>/status, values trimmed.
std::map<std::string, std::string> statusFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 2);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

class StartQemuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open to the child whichever user it runs as.
    ::chmod(dir_.path().c_str(), 0755);
  }

  std::string script(std::string_view body, std::string name = "fake-qemu") {
    t::write_file(dir_ / name, "#!/bin/sh\n" + std::string(body), 0755);
    return dir_ / name;
  }

  // Whom a moon's QEMU runs as, on ids leased for this test (as root).
  std::optional<QemuIdentity> moonIdentity() {
    if (!t::is_root()) return qemuIdentity({}, false);
    auto lease = process::lease_moon_ids();
    EXPECT_TRUE(lease) << lease.error().text;
    if (!lease) return std::nullopt;
    leases_.push_back(std::move(*lease));
    return qemuIdentity(leases_.back().ids(), false);
  }

  t::TempDir dir_;
  std::vector<process::MoonIdLease> leases_;
};

// QEMU as root would hold every capability over the host; it runs as
// nobody, with nothing of our environment, and still reads the artifacts
// root opened for it, through /proc/self/fd as QEMU does.
TEST_F(StartQemuTest, TheChildRunsConfinedAndReadsWhatItIsGiven) {
  auto identity = moonIdentity();
  t::write_file(dir_ / "private", "root's own kernel", 0600);
  t::write_file(dir_ / "public", "anyone's ramdisk", 0644);
  auto open = [&](const char* name) {
    auto fd = readableFor(identity, UniqueFd(::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : UniqueFd();
  };
  UniqueFd kernel = open("private"), ramdisk = open("public");
  const std::string program = script(
      "/bin/cat /proc/self/status\n"
      "echo \"environment=[$(/usr/bin/tr '\\0' ' ' < /proc/$$/environ)]\"\n"
      "echo \"kernel=[$(/bin/cat /proc/self/fd/3)] ramdisk=[$(/bin/cat /proc/self/fd/4)]\"\n"
      "echo \"written=[$(echo x 2>&1 >> /proc/self/fd/3 || echo refused)]\"\n");
  ::setenv("VZL_SECRET_FOR_TEST", "must not pass", 1);
  auto child = startQemu({program, {"qemu-system-x86_64"}, {kernel.get(), ramdisk.get()}, identity});
  ::unsetenv("VZL_SECRET_FOR_TEST");
  ASSERT_TRUE(child) << child.error().text << child.error().code;
  const std::string out = outputOf(*child);
  auto fields = statusFields(out);
  EXPECT_NE(out.find("environment=[]"), std::string::npos) << out;
  EXPECT_NE(out.find("kernel=[root's own kernel] ramdisk=[anyone's ramdisk]"), std::string::npos) << out;
  EXPECT_EQ(fields["NoNewPrivs"], "1");
  if (!t::is_root()) {
    EXPECT_FALSE(identity) << "only root changes whom QEMU runs as";
    return;
  }
  ASSERT_TRUE(identity);
  const std::string uid = std::to_string(identity->uid), gid = std::to_string(identity->gid);
  EXPECT_EQ(fields["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(fields["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(fields["Groups"], "");
  EXPECT_EQ(fields["CapEff"], "0000000000000000");
  EXPECT_EQ(fields["CapPrm"], "0000000000000000");
  EXPECT_EQ(out.find("written=[]"), std::string::npos) << "the copy is sealed: " << out;
}

// A file QEMU's user can read is passed as it is; only others are copied.
TEST_F(StartQemuTest, OnlyWhatQemuCannotReadIsCopied) {
  if (!t::is_root()) GTEST_SKIP() << t::machine_reason("QEMU runs as another user only for root");
  t::write_file(dir_ / "public", "k", 0644);
  t::write_file(dir_ / "private", "k", 0600);
  const QemuIdentity nobody{t::nobody_uid(), t::nogroup_gid(), {}};
  for (const char* name : {"public", "private"}) {
    SCOPED_TRACE(name);
    UniqueFd fd(::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC));
    struct stat before{};
    ASSERT_EQ(::fstat(fd.get(), &before), 0);
    auto given = readableFor(nobody, std::move(fd));
    ASSERT_TRUE(given);
    struct stat after{};
    ASSERT_EQ(::fstat(given->get(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, std::string_view(name) == "public");
    // Ours (no identity change) is never copied.
    UniqueFd again(::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC));
    const int number = again.get();
    EXPECT_EQ(readableFor(std::nullopt, std::move(again))->get(), number);
  }
}

// The kernel clears the parent-death signal when credentials change, so
// it must be set after the change: a child of a thread that ends dies too.
TEST_F(StartQemuTest, TheChildDiesWithTheThreadThatStartedIt) {
  auto identity = moonIdentity();
  const std::string program = script("exec /bin/sleep 600\n");
  std::expected<QemuChild, common::IoError> child = std::unexpected(common::IoError::own("not started"));
  std::thread([&] { child = startQemu({program, {"qemu-system-x86_64"}, {}, identity}); }).join();
  ASSERT_TRUE(child) << child.error().text;
  pollfd p{child->pidfd.get(), POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(t::kPatience).count())) == 1;
  EXPECT_TRUE(ended) << "the child outlived its thread";
  if (!ended) ::kill(child->pid, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
}

TEST_F(StartQemuTest, AProgramThatCannotRunIsTheCallsError) {
  t::write_file(dir_ / "not-executable", "", 0644);
  for (const std::string& program : {dir_ / "absent", dir_ / "not-executable"}) {
    auto child = startQemu({program, {"qemu-system-x86_64"}, {}, std::nullopt});
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error().code, program.ends_with("absent") ? ENOENT : EACCES);
  }
  EXPECT_EQ(findProgram("surely-not-a-program-anywhere").error().code, ENOENT);
  EXPECT_EQ(*findProgram("/given/as/a/path"), "/given/as/a/path");
}

// Two moons' QEMUs at once, each a stand-in started exactly as QEMU is:
// a guest that escaped into one cannot read the other's memory, take its
// descriptors or signal it, and sees nothing of the host but its jail.
TEST_F(StartQemuTest, TwoMoonsQemusCannotReachEachOther) {
  if (!t::is_root()) GTEST_SKIP() << "QEMU runs as its moon's own user only for root";
  t::write_file(dir_ / "disk", "the other moon's disk", 0600);
  UniqueFd disk(::open((dir_ / "disk").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(disk);
  const std::string program = script("exec /bin/sleep 600\n");
  std::vector<QemuChild> moons;
  for (int i = 0; i < 2; ++i) {
    auto identity = moonIdentity();
    ASSERT_TRUE(identity);
    auto child = startQemu({program, {"qemu-system-x86_64"}, {disk.get()}, identity});
    ASSERT_TRUE(child) << child.error().text;
    moons.push_back(std::move(*child));
  }
  // Once each runs its program (its exec closed our end).
  for (const QemuChild& moon : moons) {
    ASSERT_TRUE(
        t::wait_until([&] { return test_reach::status_words(moon.pid, "Name") == std::vector<std::string>{"sleep"}; }));
  }
  const auto a = test_reach::ids_of(moons[0].pid), b = test_reach::ids_of(moons[1].pid);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->uid, b->uid);
  EXPECT_NE(a->gid, b->gid);

  const test_reach::Reach other = test_reach::reach(*a, moons[1].pid, passedDescriptor(0));
  EXPECT_NE(other.memory, 0) << "read another moon's QEMU's memory";
  EXPECT_NE(other.descriptor, 0) << "took another moon's QEMU's disk";
  EXPECT_EQ(other.signal, EPERM) << "may signal another moon's QEMU";
  // Undumpable: not even its own user may read its memory.
  EXPECT_NE(test_reach::reach(*a, moons[0].pid, passedDescriptor(0)).memory, 0);

  const pid_t pid = moons[0].pid;
  EXPECT_EQ(test_reach::status_words(pid, "NSpid"), (std::vector<std::string>{std::to_string(pid), "1"}));
  EXPECT_EQ(test_reach::status_words(pid, "NoNewPrivs"), std::vector<std::string>{"1"});
  EXPECT_EQ(test_reach::status_words(pid, "CapEff"), std::vector<std::string>{"0000000000000000"});
  for (const char* kind : {"mnt", "pid", "ipc", "net", "uts"})
    EXPECT_TRUE(test_reach::own_namespace(pid, kind)) << kind;
  std::vector<std::string> view = test_reach::kJailView;
  view.push_back(program);
  EXPECT_EQ(test_reach::mounts_beyond(pid, view), std::vector<std::string>{});
  const auto mounts = test_reach::mounts_of(pid);
  ASSERT_FALSE(mounts.empty());
  for (const auto& m : mounts) {
    if (m.point == "/" || m.point == "/usr") {
      EXPECT_TRUE(m.options.starts_with("ro,")) << m.point << " " << m.options;
    }
  }
  for (QemuChild& moon : moons) {
    ::kill(moon.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(moon.pidfd.get()), &info, WEXITED);
  }
}

}  // namespace
}  // namespace verdanook::vzl::qemu
