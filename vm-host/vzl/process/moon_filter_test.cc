// The moon's filter beyond what moon_confinement_test.cc probes: Linux
// AIO and the loop ioctls that would change the moon's disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/aio_abi.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/process/loop_device.h"
#include "vm-host/vzl/process/moon_confinement.h"

namespace verdanook::vzl::process {
namespace {

namespace t = verdanook::testing;

// Runs `calls` in a child confined as a moon's processes are, with each
// call's errno (0: it worked) in order.
std::vector<int> confined_errnos(const std::vector<std::function<long()>>& calls) {
  const std::vector<sock_filter> filter = moon_filter();
  int results[2];
  if (::pipe2(results, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(results[0]);
    std::vector<int> out(calls.size() + 1, 0);
    out[0] = confine_moon(filter);
    for (size_t i = 0; out[0] == 0 && i < calls.size(); ++i) out[i + 1] = calls[i]() < 0 ? errno : 0;
    (void)!::write(results[1], out.data(), out.size() * sizeof(int));
    ::_exit(0);
  }
  ::close(results[1]);
  std::vector<int> out(calls.size() + 1, -1);
  const ssize_t want = static_cast<ssize_t>(out.size() * sizeof(int));
  const bool whole = pid > 0 && ::read(results[0], out.data(), out.size() * sizeof(int)) == want;
  ::close(results[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  if (!whole || out[0] != 0) return {};
  out.erase(out.begin());
  return out;
}

// Linux AIO's events are the host's to count, for all its users together
// (fs.aio-max-nr): a moon that took them all would leave the host none.
TEST(MoonConfinement, RefusesLinuxAio) {
  if (!t::is_root()) GTEST_SKIP() << "the bounding set is root's to change";
  const std::vector<std::pair<const char*, std::function<long()>>> calls = {
      {"io_setup",
       [] {
         aio_context_t context = 0;
         return ::syscall(SYS_io_setup, 1, &context);
       }},
      {"io_destroy", [] { return ::syscall(SYS_io_destroy, 0); }},
      {"io_submit", [] { return ::syscall(SYS_io_submit, 0, 0, nullptr); }},
      {"io_cancel", [] { return ::syscall(SYS_io_cancel, 0, nullptr, nullptr); }},
      {"io_getevents", [] { return ::syscall(SYS_io_getevents, 0, 0, 0, nullptr, nullptr); }},
      {"io_pgetevents", [] { return ::syscall(SYS_io_pgetevents, 0, 0, 0, nullptr, nullptr, nullptr); }},
  };
  std::vector<std::function<long()>> run;
  for (const auto& c : calls) run.push_back(c.second);
  const std::vector<int> errors = confined_errnos(run);
  ASSERT_EQ(errors.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(errors[i], EPERM) << calls[i].first;
}

// The moon's disk is a loop device it may read and write but not change:
// it once cleared the device's autoclear flag, so the disk stayed attached
// after the VM host ended. Its status it may still read.
TEST(MoonConfinement, RefusesChangesToALoopDeviceButNotItsStatus) {
  if (!t::is_root()) GTEST_SKIP() << "loop devices are root's to attach";
  t::TempDir dir;
  t::write_file(dir / "disk.img", std::string(1 << 20, '\0'));
  common::UniqueFd backing(::open((dir / "disk.img").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(backing);
  auto loop = attach_loop(backing.get(), false, false);
  if (!loop) GTEST_SKIP() << "no loop devices here: " << common::os_error_text(loop.error().code);
  const int device = loop->device.get();
  common::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  loop_info64 before{};
  ASSERT_EQ(::ioctl(device, LOOP_GET_STATUS64, &before), 0);
  loop_info64 same = before;
  loop_config config{};
  config.fd = static_cast<uint32_t>(backing.get());
  const std::vector<std::tuple<const char*, int, std::function<long()>>> calls = {
      {"LOOP_GET_STATUS64", 0,
       [&] {
         loop_info64 info{};
         return ::ioctl(device, LOOP_GET_STATUS64, &info);
       }},
      {"LOOP_GET_STATUS", 0,
       [&] {
         loop_info info{};
         return ::ioctl(device, LOOP_GET_STATUS, &info);
       }},
      {"BLKGETSIZE64", 0,
       [&] {
         uint64_t size = 0;
         return ::ioctl(device, BLKGETSIZE64, &size);
       }},
      {"LOOP_SET_STATUS64", EPERM, [&] { return ::ioctl(device, LOOP_SET_STATUS64, &same); }},
      {"LOOP_CLR_FD", EPERM, [&] { return ::ioctl(device, LOOP_CLR_FD, 0); }},
      {"LOOP_SET_CAPACITY", EPERM, [&] { return ::ioctl(device, LOOP_SET_CAPACITY, 0); }},
      {"LOOP_SET_DIRECT_IO", EPERM, [&] { return ::ioctl(device, LOOP_SET_DIRECT_IO, 0); }},
      {"LOOP_SET_BLOCK_SIZE", EPERM, [&] { return ::ioctl(device, LOOP_SET_BLOCK_SIZE, 4096); }},
      {"LOOP_CHANGE_FD", EPERM, [&] { return ::ioctl(device, LOOP_CHANGE_FD, backing.get()); }},
      {"LOOP_CONFIGURE", EPERM, [&] { return ::ioctl(device, LOOP_CONFIGURE, &config); }},
      {"LOOP_CTL_GET_FREE", EPERM, [&] { return ::ioctl(control.get(), LOOP_CTL_GET_FREE); }},
  };
  std::vector<std::function<long()>> run;
  for (const auto& c : calls) run.push_back(std::get<2>(c));
  const std::vector<int> errors = confined_errnos(run);
  ASSERT_EQ(errors.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(errors[i], std::get<1>(calls[i])) << std::get<0>(calls[i]) << ": " << common::os_error_text(errors[i]);
  }
  loop_info64 after{};
  ASSERT_EQ(::ioctl(device, LOOP_GET_STATUS64, &after), 0);
  EXPECT_EQ(after.lo_flags, before.lo_flags);
  EXPECT_EQ(detach_loop(std::move(loop->device)), 0);
}

}  // namespace
}  // namespace verdanook::vzl::process
