// Helpers shared by the capture and restore tests: trees built through
// descriptors (deep ones exceed PATH_MAX), file-system probes, and a fixture
// with a fresh store.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "core/store.h"
#include "tests/support/testing.h"

namespace verdanook::core::capture_testing {

using common::UniqueFd;

// Reads errno while building the message, so it must be called straight after the failing system
// call, before anything else can change errno.
[[noreturn]] inline void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Works relative to the parent descriptor, so each call resolves only one name; chaining calls
// builds trees deeper than PATH_MAX. O_NOFOLLOW makes the open fail if the name is a symbolic
// link, and the returned UniqueFd owns the new directory's descriptor.
inline UniqueFd make_dir_at(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0) fail("mkdirat " + name);
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) fail("openat " + name);
  return fd;
}

// O_EXCL makes creation fail if the name already exists. The file is created 0600, and the umask
// may narrow that, so the later fchmod sets the exact mode whatever the umask is.
inline void write_at(int dir, const std::string& name, std::string_view content, mode_t mode) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) fail("create " + name);
  // Empty content skips the write; a short write counts as a failure.
  if (!content.empty() && ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    fail("write " + name);
  }
  if (::fchmod(fd.get(), mode) != 0) fail("fchmod " + name);
}

inline void symlink_at(int dir, const std::string& target, const std::string& name) {
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) fail("symlinkat " + name);
}

// umask can only be read by setting it, so this sets 0 and at once puts the old mask back.
inline mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Sets the umask for one scope.
class UmaskScope {
 public:
  // umask returns the mask it replaces; the destructor puts that mask back when the scope ends.
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

using testing::exists;
using testing::mode_of;

// Names come in readdir order, unsorted. A directory that cannot be opened gives an empty vector
// rather than a failure.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

inline bool has_temporary(const std::string& dir) {
  for (const std::string& name : names_in(dir)) {
    // rfind from position 0 matches only at the start, so this is a prefix test for ".tmp".
    if (name.rfind(".tmp", 0) == 0) return true;
  }
  return false;
}

inline std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink writes no terminator, so the string is built from the returned count; a failed call,
  // such as on a path that is not a link, gives an empty string.
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// A temporary directory with an open store in it ("store") and an empty
// directory "root".
class StoreTest : public ::testing::Test {
 protected:
  // A fatal ASSERT here ends SetUp, and the test body does not run; store stays empty unless open
  // succeeded.
  void SetUp() override {
    Result<ObjectStore> opened = ObjectStore::open(dir / "store");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
    ASSERT_EQ(::mkdir(root().c_str(), 0755), 0);
  }
  std::string root() const { return dir / "root"; }

  // dir is declared before store, so store is destroyed first.
  testing::TempDir dir;
  std::optional<ObjectStore> store;
};

}  // namespace verdanook::core::capture_testing
