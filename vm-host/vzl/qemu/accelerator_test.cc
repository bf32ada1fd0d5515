/*
 * Tests the accelerator choice: the override's parsing, the probe's command line, probeKvm against
 * fake QEMUs written as shell scripts, the verdict file's reading and writing, chooseAccelerator's
 * use of the cache across boots, and where userVerdictCache puts the file. The fakes record their
 * pid, arguments, the kernel they read and a line per run in the fixture's folder. Tests use these
 * to check what the probe passed and that it killed and reaped the fake.
 */
#include "vm-host/vzl/qemu/accelerator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "tests/support/testing.h"

namespace verdanook::vzl::qemu {
namespace {

namespace t = verdanook::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AcceleratorOverride, TakesKvmTcgOrNothing) {
  struct Case {
    const char* value;
    std::optional<Accelerator> forced;
    bool error;
  };
  // Only exact lowercase names are taken; case, trailing space and option suffixes are errors.
  const Case cases[] = {
      {nullptr, std::nullopt, false},   {"", std::nullopt, false},
      {"kvm", Accelerator::kvm, false}, {"tcg", Accelerator::tcg, false},
      {"KVM", std::nullopt, true},      {"kvm ", std::nullopt, true},
      {"hvf", std::nullopt, true},      {"tcg,thread=multi", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto forced = acceleratorOverride(c.value);
    // An error result must come for exactly the cases marked as errors.
    ASSERT_EQ(!forced, c.error);
    if (c.error) {
      EXPECT_EQ(forced.error().message(), "VZL_QEMU_ACCEL is \"" + std::string(c.value) + "\"; it takes kvm or tcg");
    } else {
      EXPECT_EQ(*forced, c.forced);
    }
  }
}

// The probe boots a kernel under KVM, confined like a moon, its early
// console on the socket the probe reads.
TEST(KvmProbe, BootsTheKernelUnderKvmWithAnEarlyConsole) {
  const auto argv = probeArguments(3, 4);
  // True when `part` appears as a run of consecutive arguments, as std::search finds it.
  auto has = [&](std::vector<std::string> part) {
    return std::search(argv.begin(), argv.end(), part.begin(), part.end()) != argv.end();
  };
  EXPECT_TRUE(has(sandboxArguments()));
  EXPECT_TRUE(has(acceleratorArguments(Accelerator::kvm)));
  // With kernel 3 and console 4, the kernel is opened through /proc/self/fd/3 and the socket is
  // the chardev's fd.
  EXPECT_TRUE(has({"-kernel", "/proc/self/fd/3"}));
  EXPECT_TRUE(has({"-chardev", "socket,id=probe,fd=4", "-serial", "chardev:probe"}));
  EXPECT_TRUE(has({"-append", "earlyprintk=ttyS0 console=ttyS0 panic=-1"}));
  EXPECT_TRUE(has({"-no-reboot"}));
  // The probe boots only the kernel, with no initial ramdisk.
  EXPECT_FALSE(has({"-initrd"}));
}

// Fake QEMUs in a test directory: shell scripts that record their pid,
// arguments and the kernel they were given, then behave as a QEMU would.
class KvmProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { t::write_file(dir_ / "kernel", "MZ fake kernel bytes"); }

  // Writes an executable script that records its pid, arguments and run and copies descriptor 3
  // (the kernel) to kernel-seen. It then runs `behaviour`, which writes to descriptor 4 as the
  // serial console.
  std::string fake(std::string_view name, std::string_view behaviour) {
    const std::string path = dir_ / name;
    // The probe gives its QEMU no environment: every program by its path.
    t::write_file(path,
                  "#!/bin/sh\n"
                  "echo $$ > '" +
                      (dir_ / "pid") +
                      "'\n"
                      "echo \"$@\" > '" +
                      (dir_ / "args") +
                      "'\n"
                      "/bin/cat /proc/self/fd/3 > '" +
                      (dir_ / "kernel-seen") +
                      "'\n"
                      "echo run >> '" +
                      (dir_ / "runs") + "'\n" + std::string(behaviour),
                  0755);
    return path;
  }

  struct Outcome {
    Accelerator verdict;
    Clock::duration took;
  };
  // Runs probeKvm with no identity and the given deadline, timing the call.
  Outcome probe(const std::string& program, std::chrono::milliseconds deadline) {
    common::UniqueFd kernel(::open((dir_ / "kernel").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(kernel);
    const auto started = Clock::now();
    const Accelerator verdict = probeKvm({program, kernel.get(), std::nullopt, deadline});
    return {verdict, Clock::now() - started};
  }

  // The fake's process is gone (killed and reaped), and so is whatever it
  // started in its group.
  bool fakeIsGone() {
    const std::string text = t::read_file(dir_ / "pid");
    const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH && ::kill(-pid, 0) != 0 && errno == ESRCH;
  }

  int runs() {
    if (!t::exists(dir_ / "runs")) return 0;
    const std::string text = t::read_file(dir_ / "runs");
    // One line per run: the fake appends "run" each time it starts.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  t::TempDir dir_;
};

TEST_F(KvmProbeTest, KvmWhenTheKernelSpeaksBeforeTheDeadline) {
  // The line split over two writes, as a slow serial port may give it.
  const std::string program = fake("qemu",
                                   "printf 'SeaBIOS\\r\\n[    0.000000] Linux ver' >&4\n"
                                   "/bin/sleep 0.2\n"
                                   "printf 'sion 6.1.0\\r\\n' >&4\n"
                                   "exec /bin/sleep 600\n");
  const Outcome outcome = probe(program, t::kPatience);
  EXPECT_EQ(outcome.verdict, Accelerator::kvm);
  // The verdict comes as the line arrives, not at the deadline.
  EXPECT_LT(outcome.took, t::kPatience);
  EXPECT_TRUE(fakeIsGone());
  EXPECT_EQ(t::read_file(dir_ / "kernel-seen"), "MZ fake kernel bytes") << "the kernel reaches it as descriptor 3";
  const std::string args = t::read_file(dir_ / "args");
  EXPECT_NE(args.find("-accel kvm"), std::string::npos) << args;
}

TEST_F(KvmProbeTest, TcgWhenTheGuestHangsInItsBootLoader) {
  const std::string program =
      fake("qemu",
           "printf 'Booting from ROM...\\r\\nProbing EDD (edd=off to disable)... ok\\r\\n' >&4\n"
           "exec /bin/sleep 600\n");
  // The guest prints, but never the kernel's line, so the probe waits out the 1 s deadline.
  const Outcome outcome = probe(program, 1s);
  EXPECT_EQ(outcome.verdict, Accelerator::tcg);
  EXPECT_GE(outcome.took, 1s);
  EXPECT_TRUE(fakeIsGone());
}

TEST_F(KvmProbeTest, TcgAtOnceWhenQemuEndsOrCannotStart) {
  struct Case {
    const char* name;
    std::string behaviour;
  };
  // Each fake exits soon, so the console socket ends and the probe returns well before the
  // deadline.
  const Case cases[] = {
      {"KVM refused", "echo 'Could not access KVM kernel module: Permission denied' >&2\nexit 1\n"},
      // QEMU's own output is not the guest's console.
      {"the line on QEMU's output", "echo 'Linux version 6.1.0'\nexit 0\n"},
      {"a kernel that says nothing", "exit 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = probe(fake("qemu", c.behaviour), t::kPatience);
    EXPECT_EQ(outcome.verdict, Accelerator::tcg);
    EXPECT_LT(outcome.took, t::kPatience);
  }
  // A program that does not exist cannot be started: tcg as well.
  EXPECT_EQ(probe(dir_ / "absent", t::kPatience).verdict, Accelerator::tcg);
}

class VerdictCacheTest : public ::testing::Test {
 protected:
  VerdictCache cache(std::string bootId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427") {
    return {dir_ / "qemu-accelerator", std::move(bootId)};
  }
  t::TempDir dir_;
};

TEST_F(VerdictCacheTest, AVerdictHoldsForItsBootOnly) {
  EXPECT_EQ(readVerdict(cache()), std::nullopt) << "nothing kept yet";
  // Each accelerator is written over the last and reads back only for its own boot id.
  for (Accelerator a : {Accelerator::kvm, Accelerator::tcg}) {
    ASSERT_TRUE(writeVerdict(cache(), a));
    EXPECT_EQ(readVerdict(cache()), a);
    EXPECT_EQ(readVerdict(cache("5f0c7e2a-0000-4000-8000-000000000000")), std::nullopt) << "another boot";
  }
  // The file keeps the mode it was created with, 0600.
  EXPECT_EQ(*t::mode_of(cache().path) & 0777, 0600u);
  // The replacement left nothing beside the file.
  DIR* d = ::opendir(dir_.path().c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 1);
}

// Only a plain file of ours, that nobody else could have written, holding
// exactly one verdict line, counts.
TEST_F(VerdictCacheTest, AFileAnotherCouldHaveWrittenIsRefused) {
  // A valid verdict line; each case spoils it in one way.
  const std::string good = cache().bootId + " kvm\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases{
      {"writable by its group",
       [&](const std::string& p) {
         t::write_file(p, good, 0620);
         ::chmod(p.c_str(), 0620);
       }},
      {"writable by anyone",
       [&](const std::string& p) {
         t::write_file(p, good, 0606);
         ::chmod(p.c_str(), 0606);
       }},
      {"a link to a good file",
       [&](const std::string& p) {
         t::write_file(dir_ / "elsewhere", good, 0600);
         ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), p.c_str()), 0);
       }},
      {"a folder", [&](const std::string& p) { t::make_dirs(p); }},
      {"a FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"two lines", [&](const std::string& p) { t::write_file(p, good + good, 0600); }},
      {"no line end", [&](const std::string& p) { t::write_file(p, cache().bootId + " kvm", 0600); }},
      {"an unknown accelerator", [&](const std::string& p) { t::write_file(p, cache().bootId + " hvf\n", 0600); }},
      {"too long", [&](const std::string& p) { t::write_file(p, good + std::string(kCacheFileLimit, ' '), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir scratch;
    // A fresh folder per case, so what one case made cannot meet the next.
    const VerdictCache here{scratch / "qemu-accelerator", cache().bootId};
    c.make(here.path);
    EXPECT_EQ(readVerdict(here), std::nullopt);
  }
  // The same line in a good file reads back, so each case above failed only for the one thing it
  // changed.
  t::write_file(cache().path, good, 0600);
  EXPECT_EQ(readVerdict(cache()), Accelerator::kvm) << "the same bytes, as they should be";
  // Only root can give the file to another owner.
  if (t::is_root()) {
    ASSERT_EQ(::chown(cache().path.c_str(), t::nobody_uid(), t::nogroup_gid()), 0);
    EXPECT_EQ(readVerdict(cache()), std::nullopt) << "owned by another user";
  }
}

TEST_F(KvmProbeTest, TheVerdictIsProbedOncePerBoot) {
  const std::string program = fake("qemu", "printf 'Linux version 6.1.0\\r\\n' >&4\nexec /bin/sleep 600\n");
  common::UniqueFd kernel(::open((dir_ / "kernel").c_str(), O_RDONLY | O_CLOEXEC));
  const KvmProbe probe{program, kernel.get(), std::nullopt, t::kPatience};
  const VerdictCache thisBoot{dir_ / "verdict", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"};
  const VerdictCache nextBoot{dir_ / "verdict", "5f0c7e2a-0000-4000-8000-000000000000"};
  struct Step {
    std::optional<VerdictCache> cache;
    int runs;  // fake runs so far
  };
  // This boot probes once and then reads the kept verdict; a new boot id probes again and
  // overwrites the file; without a cache each call probes.
  const Step steps[] = {{thisBoot, 1}, {thisBoot, 1},     {nextBoot, 2},
                        {nextBoot, 2}, {std::nullopt, 3}, {std::nullopt, 4}};
  for (const Step& s : steps) {
    EXPECT_EQ(chooseAccelerator(probe, s.cache), Accelerator::kvm);
    EXPECT_EQ(runs(), s.runs);
  }
  // The file now holds the newer boot's verdict.
  EXPECT_EQ(readVerdict(nextBoot), Accelerator::kvm);
}

// The user's cache folder is made private; one that is not stays unused.
TEST(UserVerdictCache, LivesInAFolderOfTheUsersAlone) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}};
  // HOME and XDG_CACHE_HOME are saved here and restored after the cases.
  for (auto& s : saved) {
    if (const char* v = std::getenv(s.name)) s.value = v;
  }
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  t::TempDir home, xdg, open;
  // A verdanook folder anyone may write, which must not be used.
  t::make_dirs(open / "verdanook");
  ::chmod((open / "verdanook").c_str(), 0777);

  struct Case {
    const char* name;
    std::optional<std::string> home, xdg;
    std::optional<std::string> path;  // nullopt: no cache
  };
  // Each case sets both variables (nullopt unsets one) and gives the expected file, or nullopt for
  // no cache; a relative XDG_CACHE_HOME falls back to ~/.cache.
  const std::vector<Case> cases{
      {"under ~/.cache, made", home.path(), std::nullopt, home / ".cache/verdanook/qemu-accelerator"},
      {"XDG_CACHE_HOME first", home.path(), xdg.path(), xdg / "verdanook/qemu-accelerator"},
      {"a relative XDG_CACHE_HOME is ignored", home.path(), std::string("relative"),
       home / ".cache/verdanook/qemu-accelerator"},
      {"no home", std::nullopt, std::nullopt, std::nullopt},
      {"a folder others may write", std::nullopt, open.path(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("HOME", c.home);
    set("XDG_CACHE_HOME", c.xdg);
    auto found = userVerdictCache();
    ASSERT_EQ(found.has_value(), c.path.has_value());
    if (!found) continue;
    EXPECT_EQ(found->path, *c.path);
    // The machine's real boot id, a UUID of 36 characters.
    EXPECT_EQ(found->bootId.size(), 36u) << found->bootId;
    // The folder holding the file, made here when missing, must be 0700.
    const std::string folder = found->path.substr(0, found->path.rfind('/'));
    EXPECT_EQ(*t::mode_of(folder) & 0777, 0700u);
  }
  for (auto& s : saved) set(s.name, s.value);
}

}  // namespace
}  // namespace verdanook::vzl::qemu
