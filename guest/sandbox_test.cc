#include "guest/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "guest/process_setup.h"
#include "guest/test_support.h"

namespace verdanook::guest::sandbox {
namespace {

using namespace test;

TEST(DiagnosticBuffer, KeepsExactlyTheLast4096Bytes) {
  DiagnosticBuffer buffer;
  std::string all;
  // Chunks of odd sizes, so the trimming happens across chunk borders.
  for (size_t size : {1000u, 3000u, 97u, 4096u, 5000u, 1u}) {
    std::string chunk = random_bytes(size + 8, static_cast<uint32_t>(size)).substr(0, size);
    buffer.append(chunk);
    all += chunk;
    auto kept = buffer.snapshot();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, all.substr(all.size() > 4096 ? all.size() - 4096 : 0));
  }
}

TEST(DiagnosticBuffer, PoisonedBufferFailsWithItsText) {
  DiagnosticBuffer buffer;
  buffer.append("x");
  buffer.poison();
  buffer.append("y");
  auto kept = buffer.snapshot();
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().text, "sandbox diagnostic lock poisoned");
}

// The sandbox is started from a supervisor that ignores SIGPIPE and may
// block signals in its threads; none of that, and none of its descriptors,
// may reach the child.
TEST(SandboxStart, ChildGetsDefaultSigpipeEmptyMaskNullStdioAndNoOtherDescriptors) {
  struct sigaction old_action{};
  ::sigaction(SIGPIPE, nullptr, &old_action);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  // Descriptors of ours that must not leak: one opened close-on-exec as all
  // of the guest's are, one inherited without the flag (as from a careless
  // starter), which the programs' start-up marks.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd inherited(::socket(AF_UNIX, SOCK_STREAM, 0));
  prepare_process();

  // grep inherits the signal state unchanged (python would not: it ignores
  // SIGPIPE itself); python lists every descriptor it holds.
  auto signals = start({"/bin/sh", "-c", "exec grep -E '^(SigIgn|SigBlk):' /proc/self/status >&2"});
  auto descriptors = start({"/usr/bin/python3", "-c",
                            "import os, sys\n"
                            "fds = {}\n"
                            "for f in os.listdir('/proc/self/fd'):\n"
                            "  try: fds[f] = os.readlink('/proc/self/fd/' + f)\n"
                            "  except OSError: pass\n"
                            "sys.stderr.write(repr(sorted(fds.items())) + '\\nend\\n')\n"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(signals.has_value()) << signals.error().text;
  ASSERT_TRUE(descriptors.has_value()) << descriptors.error().text;
  ASSERT_TRUE(signals->child.wait().has_value());
  ASSERT_TRUE(descriptors->child.wait().has_value());

  std::string text;
  ASSERT_TRUE(wait_until([&] {
    text = signals->diagnostics->snapshot().value_or("");
    return text.find("SigIgn") != std::string::npos && text.find("SigBlk") != std::string::npos;
  })) << text;
  // SIGPIPE (bit 12 of the ignored set) back at its default; nothing blocked.
  auto ignored = text.find("SigIgn:\t");
  EXPECT_EQ(std::stoull(text.substr(ignored + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << text;
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;

  ASSERT_TRUE(wait_until([&] {
    text = descriptors->diagnostics->snapshot().value_or("");
    return text.find("end\n") != std::string::npos;
  })) << text;
  // Exactly 0 and 1 on the null device and 2 on the pipe: nothing else of ours.
  EXPECT_NE(text.find("[('0', '/dev/null'), ('1', '/dev/null'), ('2', 'pipe:["), std::string::npos) << text;
  EXPECT_NE(text.find("]')]\nend\n"), std::string::npos) << text;
}

TEST(SandboxStart, AProgramThatCannotStartIsTheSystemError) {
  auto sandbox = start({"/nonexistent/setpriv"});
  ASSERT_FALSE(sandbox.has_value());
  EXPECT_EQ(sandbox.error().code, ENOENT);
}

TEST(SandboxStart, ReaperIsNotFooledByAReapedChild) {
  auto sandbox = start({"/bin/true"});
  ASSERT_TRUE(sandbox.has_value());
  ASSERT_TRUE(wait_until([&] { return sandbox->child.try_wait().value_or(std::nullopt).has_value(); }));
  // Exited and reaped: asking again gives the cached status, and the pid
  // (perhaps someone else's by now) is never signalled.
  auto again = sandbox->child.try_wait();
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->has_value());
  EXPECT_TRUE((*again)->success());
  EXPECT_FALSE(sandbox->child.kill(SIGKILL).has_value());
}

}  // namespace
}  // namespace verdanook::guest::sandbox
