#include "core/verify_ahead.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/limits.h"
#include "tests/support/testing.h"

namespace verdanook::core {
namespace {

// The whole content behind a verified descriptor.
std::string rest_of(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// What next() or next_reading_small() gave, as text: the content or the
// error's message.
std::string outcome(Result<common::UniqueFd> r, const std::string& content) {
  if (!r) return "error: " + r.error().message();
  return *r ? rest_of(r->get()) : content;
}

std::string large(char c, size_t extra = 0) { return std::string(kVerifyAheadMinBytes + extra, c); }

struct Object {
  std::string content;  // what the snapshot names
  enum { kStored, kAltered, kMissing } state = kStored;
};

class VerifyAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ObjectStore::open(dir_ / "store");
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  // The objects, stored (or altered, or left out) as each says.
  std::vector<VerifyAhead::Object> prepare(const std::vector<Object>& objects) {
    std::vector<VerifyAhead::Object> out;
    for (const Object& o : objects) {
      const Digest d = Digest::of_bytes(o.content);
      if (o.state != Object::kMissing) {
        EXPECT_TRUE(store_->put_bytes(o.content).has_value());
        if (o.state == Object::kAltered) testing::write_file(store_->object_path(d), o.content + "!");
      }
      out.push_back({d, o.content.size()});
    }
    return out;
  }

  // What open_verified gives for each object, one at a time.
  std::vector<std::string> one_by_one(const std::vector<VerifyAhead::Object>& objects) {
    std::vector<std::string> out;
    for (const VerifyAhead::Object& o : objects) out.push_back(outcome(store_->open_verified(o.digest), ""));
    return out;
  }

  testing::TempDir dir_{testing::Backing::memory};
  std::optional<ObjectStore> store_;
};

// Results come in the given order, each what verifying the object alone
// gives, whether it was verified ahead on a worker or in place; reading
// small objects once changes none of them.
TEST_F(VerifyAheadTest, ResultsAreInOrderAndAsIfVerifiedOneByOne) {
  std::vector<Object> objects;
  for (int i = 0; i < 3 * static_cast<int>(kVerifyAheadWindow); ++i) {
    const char c = static_cast<char>('a' + i % 26);
    switch (i % 6) {
      case 0: objects.push_back({large(c, static_cast<size_t>(i))}); break;
      case 1: objects.push_back({"small " + std::to_string(i)}); break;
      case 2: objects.push_back({large(c, static_cast<size_t>(i)), Object::kAltered}); break;
      case 3: objects.push_back({"small " + std::to_string(i), Object::kAltered}); break;
      case 4: objects.push_back({large(c, static_cast<size_t>(i)), Object::kMissing}); break;
      default: objects.push_back({std::string(kVerifyAheadMinBytes - 1, c)}); break;
    }
  }
  const std::vector<VerifyAhead::Object> prepared = prepare(objects);
  const std::vector<std::string> expected = one_by_one(prepared);
  for (const bool reading_small : {false, true}) {
    SCOPED_TRACE(reading_small ? "next_reading_small" : "next");
    VerifyAhead ahead(*store_, prepared);
    std::string content = "stale";
    for (size_t i = 0; i < prepared.size(); ++i) {
      SCOPED_TRACE(i);
      auto r = reading_small ? ahead.next_reading_small(content) : ahead.next();
      const bool in_content = r && !*r;
      EXPECT_EQ(in_content, reading_small && r && prepared[i].length < kVerifyAheadMinBytes);
      EXPECT_EQ(outcome(std::move(r), content), expected[i]);
    }
  }
}

// Destroyed with workers busy, blocked on a full window, or not yet
// started: it stops and joins them without waiting for the rest.
TEST_F(VerifyAheadTest, StopsWhereverTheConsumerLeaves) {
  std::vector<Object> objects;
  for (int i = 0; i < 4 * static_cast<int>(kVerifyAheadWindow); ++i) {
    objects.push_back({large(static_cast<char>('A' + i % 26), static_cast<size_t>(i))});
  }
  const std::vector<VerifyAhead::Object> prepared = prepare(objects);
  for (const size_t taken : {size_t{0}, size_t{1}, kVerifyAheadWindow, prepared.size() - 1}) {
    SCOPED_TRACE(taken);
    VerifyAhead ahead(*store_, prepared);
    for (size_t i = 0; i < taken; ++i) {
      auto r = ahead.next();
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace verdanook::core
