// Helpers shared by the tests: temporary directories, small file builders,
// running a command, and running code as an unprivileged user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace verdanook::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// (read-only directories included) when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view child) const { return path_ + "/" + std::string(child); }

 private:
  std::string path_;
};

// Removes `path` recursively, making directories writable first. Returns
// false when something could not be removed.
bool remove_tree(const std::string& path);

void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
void make_dirs(const std::string& path, mode_t mode = 0755);

struct CommandResult {
  int status = -1;       // exit status, or 128 + signal number
  std::string output;    // stdout and stderr together
};
// Runs argv (argv[0] found on PATH) and waits; nothing is passed through a shell.
CommandResult run_command(const std::vector<std::string>& argv);

// True when the tests run as root, so a subject can be run as `nobody`.
bool is_root();
// Runs `body` in a forked child that has switched to nobody:nogroup with no
// supplementary groups; returns the child's exit status (0 when body returns
// true). Only call when is_root().
int run_as_nobody(bool (*body)(void*), void* context);
uid_t nobody_uid();

// The stack secondary threads get by default on some platforms: code that
// recurses once per level of an input's depth crashes on it early.
inline constexpr size_t kSmallThreadStack = 512 * 1024;
// Runs `body` in a forked child, on a thread with a stack of `stack_bytes`,
// so that a crash ends the child only; returns the child's exit status as
// run_as_nobody does (0 when body returns true, 128 + signal when killed).
int run_on_stack(size_t stack_bytes, const std::function<bool()>& body);
gid_t nogroup_gid();

// The source tree (for fixtures and scripts) and the build tree (for the
// built programs).
std::string source_dir();
std::string binary_dir();

}  // namespace verdanook::testing
