// scripts/make-guest-image on its own: what an offline machine gets, and a
// cached image rebuilt only when its inputs change. apt-get and apt-cache
// are stand-ins on PATH, so nothing is downloaded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testing.h"

namespace verdanook::guest {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string script() { return testing::source_dir() + "/scripts/make-guest-image"; }

// A directory of stand-in tools, put first on PATH.
struct FakeTools {
  TempDir dir;
  void add(const std::string& name, const std::string& body) {
    testing::write_file(dir / name, "#!/bin/sh\n" + body, 0755);
  }
  testing::CommandResult run(std::vector<std::string> args) const {
    std::vector<std::string> argv{"env", "PATH=" + dir.path() + ":" + std::getenv("PATH"), script()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_command(argv);
  }
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::ranges::sort(names);
  return names;
}

TEST(MakeGuestImage, WithoutTheKernelItSaysWhyInOneLineAndStillSucceeds) {
  struct Case {
    const char* name;
    const char* apt_cache;
    const char* apt_get;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"offline", "echo 'Depends: linux-image-9.9.9-9-amd64 (= 9.9.9-1), initramfs-tools'\n",
       "echo \"Err:1 http://deb.debian.org/debian x\"\n"
       "echo \"E: Failed to fetch http://deb.debian.org/x  Temporary failure resolving 'deb.debian.org'\"\n"
       "exit 100\n",
       "cannot download linux-image-9.9.9-9-amd64 9.9.9-1: E: Failed to fetch http://deb.debian.org/x  "
       "Temporary failure resolving 'deb.debian.org'"},
      {"no package lists", "echo 'E: No packages found' >&2; exit 100\n", "exit 100\n",
       "apt-cache knows no linux-image-amd64 (run apt-get update)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.add("apt-cache", c.apt_cache);
    tools.add("apt-get", c.apt_get);
    TempDir out;
    auto r = tools.run({out.path(), "/bin/true"});
    const std::string line = "make-guest-image: guest image unavailable: " + c.reason + "\n";
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, line);
    EXPECT_EQ(testing::read_file(out / "unavailable"), line);
    // Nothing half-made is left, and no key, so the next build tries again.
    EXPECT_EQ(entries(out.path()), (std::vector<std::string>{".lock", "unavailable"}));
  }
}

struct Stamp {
  ino_t inode;
  timespec mtime;
  bool operator==(const Stamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
Stamp stamp(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}

TEST(MakeGuestImage, RebuildsTheRamDiskOnlyWhenAnInputChanges) {
  // The kernel this build fetched stands in for a cached one.
  const std::string cache = testing::binary_dir() + "/guest-image/kernel";
  std::string kernel_dir;
  if (fs::is_directory(cache))
    for (const auto& e : fs::directory_iterator(cache))
      if (fs::exists(e.path() / "complete")) kernel_dir = e.path();
  if (kernel_dir.empty()) GTEST_SKIP() << "no kernel in " << cache << " (the guest image was not built)";
  const std::string name = fs::path(kernel_dir).filename();  // <package>_<version>
  const std::string package = name.substr(0, name.find('_')), version = name.substr(name.find('_') + 1);

  TempDir out, programs;
  fs::create_directories(out / "kernel");
  fs::copy(kernel_dir, out / ("kernel/" + name), fs::copy_options::recursive);
  FakeTools tools;
  tools.add("apt-cache", "echo 'Depends: " + package + " (= " + version + ")'\n");
  tools.add("apt-get", "touch " + (out / "downloaded") + "; exit 100\n");
  const std::string program = programs / "guest-probe";
  testing::write_file(program, "#!/bin/sh\necho one\n", 0755);

  auto first = tools.run({out.path(), program});
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_FALSE(testing::exists(out / "unavailable")) << first.output;
  EXPECT_FALSE(testing::exists(out / "downloaded"));
  EXPECT_EQ(testing::read_file(out / "vmlinuz"), testing::read_file(kernel_dir + "/vmlinuz"));
  auto listing = testing::run_command({"bsdtar", "-tf", out / "initramfs.cpio"});
  for (const char* path : {"./init", "./usr/bin/guest-probe", "./bin/busybox", "./lib/modules/guest/order",
                           "./lib/modules/guest/vsock_loopback.ko", "./lib/modules/guest/virtio_console.ko"})
    EXPECT_NE(listing.output.find(std::string(path) + "\n"), std::string::npos) << path;

  const Stamp built = stamp(out / "initramfs.cpio");
  const std::string key = testing::read_file(out / "key");
  auto again = tools.run({out.path(), program});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(stamp(out / "initramfs.cpio") == built) << "rebuilt with the same inputs";
  EXPECT_EQ(testing::read_file(out / "key"), key);

  testing::write_file(program, "#!/bin/sh\necho two\n", 0755);
  auto changed = tools.run({out.path(), program});
  ASSERT_EQ(changed.status, 0) << changed.output;
  EXPECT_FALSE(stamp(out / "initramfs.cpio") == built) << "not rebuilt after a program changed";
  EXPECT_NE(testing::read_file(out / "key"), key);
}

}  // namespace
}  // namespace verdanook::guest
