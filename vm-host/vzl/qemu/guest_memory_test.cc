/*
 * Exercises GuestMemory against real memfds. A table of single-region inputs must be refused. Two
 * regions over one file are checked for shared backing and for exact translation at their edges.
 * Sets of region sizes are checked against the total limit. memfd() makes a file of a given length
 * and seals, and one() wraps a descriptor in the vector map() takes.
 */
#include "vm-host/vzl/qemu/guest_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

namespace verdanook::vzl::qemu {
namespace {

constexpr uint64_t kPage = 4096;
// What the regions of these tests may hold in all.
constexpr uint64_t kLimit = 8 * kPage;

// MFD_ALLOW_SEALING is what lets seals be added afterwards. With seals 0 the file is left
// unsealed.
common::UniqueFd memfd(uint64_t size, unsigned seals) {
  common::UniqueFd fd(::memfd_create("guest", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  if (seals) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

std::vector<common::UniqueFd> one(common::UniqueFd fd) {
  std::vector<common::UniqueFd> fds;
  fds.push_back(std::move(fd));
  return fds;
}

TEST(GuestMemory, RefusesWhatCouldFaultOrLie) {
  // Gives a fresh four-page, shrink-sealed file for each case, since a UniqueFd can only be moved.
  const auto sealed = [] { return one(memfd(4 * kPage, F_SEAL_SHRINK)); };
  struct Case {
    const char* name;
    MemoryRegion region;
    std::vector<common::UniqueFd> files;
  };
  std::vector<Case> cases;
  // A grow seal alone is not enough; only the shrink seal is checked.
  cases.push_back({"not sealed against shrinking", {0, kPage, 0, 0}, one(memfd(4 * kPage, F_SEAL_GROW))});
  cases.push_back({"longer than its file", {0, 5 * kPage, 0, 0}, sealed()});
  // Offset 4 pages plus 1 page of size ends past the 4-page file.
  cases.push_back({"offset past the file", {0, kPage, 0, 4 * kPage}, sealed()});
  // UINT64_MAX - 10 plus 4096 wraps, so the wrap check refuses this before the file's length is
  // looked at.
  cases.push_back({"offset and size wrap", {0, kPage, 0, UINT64_MAX - 10}, sealed()});
  cases.push_back({"empty", {0, 0, 0, 0}, sealed()});
  // UINT64_MAX - 100 is above UINT64_MAX - 4095, so the region's last byte would pass 2^64.
  cases.push_back({"guest address wraps", {UINT64_MAX - 100, kPage, 0, 0}, sealed()});
  cases.push_back({"user address wraps", {0, kPage, UINT64_MAX - 100, 0}, sealed()});
  // /dev/zero reports no seals, so reading them fails.
  cases.push_back(
      {"a file that is no memfd", {0, kPage, 0, 0}, one(common::UniqueFd(::open("/dev/zero", O_RDWR | O_CLOEXEC)))});
  for (auto& c : cases) {
    const MemoryRegion regions[] = {c.region};
    EXPECT_FALSE(GuestMemory::map(regions, c.files, kLimit)) << c.name;
  }
  const MemoryRegion region{0, kPage, 0, 0};
  EXPECT_FALSE(GuestMemory::map({}, {}, kLimit)) << "no regions";
  // One region with no files is a count mismatch.
  EXPECT_FALSE(GuestMemory::map(std::span(&region, 1), {}, kLimit)) << "no file";
}

TEST(GuestMemory, TranslatesOnlyRangesInsideOneRegion) {
  // Two regions of one file, as QEMU sends them around a hole.
  std::vector<common::UniqueFd> files;
  files.push_back(memfd(4 * kPage, F_SEAL_SHRINK | F_SEAL_GROW));
  // A second descriptor of the same open file, because map() wants one file per region.
  files.emplace_back(::dup(files[0].get()));
  // Region one covers guest 0x1000..0x1fff at file offset 0. Region two covers 0x10000..0x11fff at
  // offset 2 pages. Together they hold 3 pages, under the 8-page limit.
  const MemoryRegion regions[] = {{0x1000, kPage, 0x7000'0000, 0}, {0x10000, 2 * kPage, 0x7001'0000, 2 * kPage}};
  auto memory = GuestMemory::map(regions, files, kLimit);
  ASSERT_TRUE(memory) << memory.error().message();

  // The second region is the file's third page: what one view writes the other reads.
  uint8_t* p = memory->guestRange(0x10000, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memory->userRange(0x7001'0000, 1), p);
  *p = 0x5a;
  uint8_t byte = 0;
  // MAP_SHARED means the write through the mapping is visible in the file at offset 2 pages.
  ASSERT_EQ(::pread(files[0].get(), &byte, 1, 2 * kPage), 1);
  EXPECT_EQ(byte, 0x5a);

  struct Case {
    uint64_t address, length;
    bool inside;
  };
  // The edges: a range ending on the region's last byte is taken, and one byte further is refused.
  // A range starting one byte early is refused. A length larger than any region is refused. An
  // address near 2^64 lands in no region.
  const Case cases[] = {
      {0x1000, kPage, true},
      {0x1000 + kPage - 1, 1, true},
      {0x1000 + kPage, 1, false},
      {0x1000 + kPage - 1, 2, false},
      {0xfff, 2, false},
      {0x1000, 0, false},
      {0x1000, UINT64_MAX, false},
      {UINT64_MAX, 2, false},
      {0x10000 + kPage, kPage, true},
      {0x1000 + kPage, 0x10000, false},  // spans the hole: in no one region
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory->guestRange(c.address, c.length) != nullptr, c.inside) << std::hex << c.address << "+" << c.length;
  }
  // User addresses start at 0x7000'0000, so a guest address means nothing in that space.
  EXPECT_EQ(memory->userRange(0x1000, 1), nullptr);  // a guest address is no user address
}

// The regions hold at most the limit in all, however many and however large
// they are (a sum past 2^64 included); sparse files would map for nothing
// else than address space.
TEST(GuestMemory, HoldsNoMoreThanTheLimitInAll) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    bool taken;
  };
  // In the last case a plain sum is kLimit + UINT64_MAX - kLimit + kPage, which wraps to kPage - 1
  // and would pass a naive check.
  const Case cases[] = {
      {"the limit in one", {kLimit}, true},
      {"the limit in two", {kLimit / 2, kLimit / 2}, true},
      {"a page more", {kLimit + kPage}, false},
      {"a page more in three", {kLimit / 2, kLimit / 2, kPage}, false},
      {"a sum past 2^64", {kLimit, UINT64_MAX - kLimit + kPage}, false},
  };
  for (const Case& c : cases) {
    std::vector<common::UniqueFd> files;
    std::vector<MemoryRegion> regions;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Each file is longer than any accepted region, so only the limit decides the accepted
      // cases.
      files.push_back(memfd(kLimit + kPage, F_SEAL_SHRINK));
      // Shifting by 40 spaces the regions far apart, so no two overlap.
      regions.push_back({i << 40, c.sizes[i], i << 40, 0});
    }
    auto memory = GuestMemory::map(regions, files, kLimit);
    EXPECT_EQ(memory.has_value(), c.taken) << c.name;
    // The message shows the refusal came from the limit check, not from the wrap or length checks
    // that the huge region would also fail.
    if (!c.taken && !memory) {
      EXPECT_NE(memory.error().message().find("hold more than"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace verdanook::vzl::qemu
