/*
 * Checks that the marker matches only as a whole word separated by space, tab or newline, and that
 * the machine running the tests does not carry it.
 */
#include "common/test_guest.h"

#include <gtest/gtest.h>

namespace verdanook::common::test_guest {
namespace {

TEST(TestGuestMarker, IsFoundOnlyAsAWholeWord) {
  struct Case {
    const char* line;
    bool found;
  };
  for (const Case& c : {
           Case{"quiet vzl.testguest=1 panic=-1\n", true},
           Case{"vzl.testguest=1", true},
           Case{"a\tvzl.testguest=1\n", true},
           Case{"vzl.testguest=10", false},
           Case{"xvzl.testguest=1", false},
           Case{"vzl.testguest=", false},
           Case{"vzl.testguest=0 vzl.run=x", false},
           Case{"", false},
       }) {
    EXPECT_EQ(has_word(c.line, kMarker), c.found) << c.line;
  }
}

TEST(TestGuestMarker, ThisMachineIsNoTestGuest) { EXPECT_FALSE(running_in_test_guest()); }

}  // namespace
}  // namespace verdanook::common::test_guest
