#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace verdanook::testing {
namespace {

using namespace std::chrono_literals;

// Peers played by small scripts: a peer that does not answer says how it
// ended, or that it still runs, and its last words, and a flood of output
// leaves only its end in the report.
TEST(Peer, APeerThatDoesNotAnswerSaysHowItEndedAndItsLastWords) {
  struct Case {
    const char* name;
    const char* script;  // "$1" is where it says it answers
    std::chrono::milliseconds limit;
    std::vector<std::string> said;  // in the report; none: it answered
  };
  const Case cases[] = {
      {"ends before answering",
       "echo starting; echo 'Failed to listen on uapi socket: no space left on device' >&2; exit 3",
       kPatience,
       {"sh ended with exit status 3; its last words:\nFailed to listen on uapi socket: no space left on device"}},
      {"killed",
       "echo 'about to fall' >&2; kill -9 $$",
       kPatience,
       {"sh ended with signal 9 (Killed)", "about to fall"}},
      {"answers", "echo ready >\"$1\"; exec sleep 600", kPatience, {}},
      // Only a peer that never answers waits out its limit, kept short here.
      {"silent",
       "echo 'waiting for a disk' >&2; exec sleep 600",
       200ms,
       {"no answer within 200 ms: sh still runs; its last words:\nwaiting for a disk"}},
      {"floods, then ends",
       "yes flood | head -n 200000 >&2; echo 'the last line' >&2; exit 1",
       kPatience,
       {"its last words:\n[…]", "flood\nthe last line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    common::SpawnOptions options;
    options.argv = {"sh", "-c", c.script, "sh", dir / "ready"};
    auto peer = Peer::start(options, dir / "out", dir / "err");
    ASSERT_TRUE(peer) << peer.error();
    const auto failed = peer->wait_answering([&] { return exists(dir / "ready"); }, c.limit);
    if (c.said.empty()) {
      EXPECT_FALSE(failed.has_value()) << *failed;
      continue;
    }
    ASSERT_TRUE(failed.has_value());
    for (const std::string& words : c.said) EXPECT_NE(failed->find(words), std::string::npos) << *failed;
    EXPECT_LT(failed->size(), kLastWords + 200) << "the report holds more than the last words";
  }
}

// Standard output and error kept apart or in one log; a stop ends a peer
// that ignores SIGTERM too, and one that cannot start says so.
TEST(Peer, OutputStopAndStart) {
  TempDir dir;
  common::SpawnOptions options;
  options.argv = {"sh", "-c", "echo out; echo err >&2; trap '' TERM; echo >\"$0\"; while :; do sleep 1; done",
                  dir / "ready"};
  auto apart = Peer::start(options, dir / "out", dir / "err");
  ASSERT_TRUE(apart) << apart.error();
  ASSERT_FALSE(apart->wait_answering([&] { return exists(dir / "ready"); }));
  EXPECT_EQ(apart->out(), "out\n");
  EXPECT_EQ(apart->err(), "err\n");
  EXPECT_EQ(apart->report(), "sh still runs; its last words:\nerr");
  apart->stop(SIGTERM, 100ms);
  ASSERT_TRUE(apart->ended());
  EXPECT_EQ(apart->ended()->signal, SIGKILL);

  options.argv = {"sh", "-c", "echo out; echo err >&2"};
  auto together = Peer::start(options, dir / "log", dir / "log");
  ASSERT_TRUE(together) << together.error();
  ASSERT_TRUE(together->wait());
  EXPECT_EQ(together->err(), "out\nerr\n");
  EXPECT_EQ(together->report(), "sh ended with exit status 0; its last words:\nout\nerr");

  options.argv = {"verdanook-no-such-peer"};
  auto missing = Peer::start(options, dir / "never", dir / "never");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot start verdanook-no-such-peer"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace verdanook::testing
