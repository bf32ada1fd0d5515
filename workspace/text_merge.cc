#include "workspace/text_merge.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/fd_io.h"
#include "common/random.h"
#include "common/remove_tree.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace verdanook::workspace {
namespace {

constexpr std::string_view kDirectoryPrefix = "verdanook-merge-";
constexpr size_t kRandomLength = 6;
constexpr int kNameAttempts = 100;
// The three texts in the directory.
constexpr const char* kOrigin = "origin";
constexpr const char* kBase = "base";
constexpr const char* kSession = "workspace";
// Signals that end the tool while a merge holds copies of the user's texts.
constexpr std::array kFatalSignals{SIGTERM, SIGINT, SIGHUP};

std::string temporary_root() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::expected<void, common::IoError> write_whole(int dir_fd, const char* name, std::string_view text) {
  common::UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(common::IoError::last());
  if (auto written = common::write_all(fd.get(), text); !written) return written;
  return {};
}

// What the signal handler removes: everything in it is set up before the
// handler is installed and only read by it, so the handler needs no lock
// and calls only unlinkat, sigaction and raise (all async-signal-safe).
struct Scratch {
  int root_fd = -1;   // the temporary root
  int dir_fd = -1;    // the merge directory inside it
  char name[64] = {};  // its name in the root
};
static_assert(kDirectoryPrefix.size() + kRandomLength < sizeof Scratch::name);
Scratch g_scratch;

extern "C" void remove_scratch_and_die(int signal_number) {
  for (const char* file : {kOrigin, kBase, kSession}) ::unlinkat(g_scratch.dir_fd, file, 0);
  ::unlinkat(g_scratch.root_fd, g_scratch.name, AT_REMOVEDIR);
  // SA_RESETHAND has restored the default action; the signal, blocked while
  // this runs, ends the process once the handler returns, so the exit
  // status still says which signal it was.
  ::raise(signal_number);
}

sigset_t fatal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kFatalSignals) sigaddset(&set, s);
  return set;
}

// The merge directory, from its creation to its removal, with the fatal
// signals' handlers in place for exactly that time. Single-threaded use.
class MergeDirectory {
 public:
  MergeDirectory() = default;
  MergeDirectory(const MergeDirectory&) = delete;
  MergeDirectory& operator=(const MergeDirectory&) = delete;

  // Makes the directory and arms the handlers; on failure, the destructor
  // removes whatever was made.
  std::expected<void, common::IoError> open() {
    root_path_ = temporary_root();
    root_.reset(::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_) return std::unexpected(common::IoError::last());
    // The fatal signals wait while the handler's view is changed.
    const sigset_t set = fatal_set();
    sigset_t old_mask;
    ::pthread_sigmask(SIG_BLOCK, &set, &old_mask);
    auto made = make_and_arm();
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return made;
  }

  ~MergeDirectory() {
    if (name_.empty()) return;
    const sigset_t set = fatal_set();
    sigset_t old_mask;
    ::pthread_sigmask(SIG_BLOCK, &set, &old_mask);
    common::remove_tree_at(root_.get(), name_);
    for (size_t i = 0; i < kFatalSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kFatalSignals[i], &previous_[i], nullptr);
    }
    g_scratch = Scratch{};
    // A signal that came meanwhile is delivered now, with the old action.
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }

  int fd() const { return dir_.get(); }
  std::string path() const { return root_path_ + "/" + name_; }

 private:
  std::expected<void, common::IoError> make_and_arm() {
    for (int attempt = 0;; ++attempt) {
      std::string name = std::string(kDirectoryPrefix) + common::random_alnum(kRandomLength);
      if (::mkdirat(root_.get(), name.c_str(), 0700) == 0) {
        name_ = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt + 1 == kNameAttempts) return std::unexpected(common::IoError::last());
    }
    dir_.reset(::openat(root_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_) return std::unexpected(common::IoError::last());
    g_scratch.root_fd = root_.get();
    g_scratch.dir_fd = dir_.get();
    std::memcpy(g_scratch.name, name_.data(), name_.size());
    g_scratch.name[name_.size()] = '\0';
    struct sigaction action{};
    action.sa_handler = remove_scratch_and_die;
    action.sa_flags = SA_RESETHAND;
    sigfillset(&action.sa_mask);
    for (size_t i = 0; i < kFatalSignals.size(); ++i) {
      if (::sigaction(kFatalSignals[i], nullptr, &previous_[i]) != 0) continue;
      // A signal the caller chose to ignore stays ignored.
      if (previous_[i].sa_handler == SIG_IGN) continue;
      installed_[i] = ::sigaction(kFatalSignals[i], &action, nullptr) == 0;
    }
    return {};
  }

  common::UniqueFd root_, dir_;
  std::string root_path_, name_;
  std::array<struct sigaction, kFatalSignals.size()> previous_{};
  std::array<bool, kFatalSignals.size()> installed_{};
};

}  // namespace

WorkspaceResult<TextMerge> merge_texts(std::string_view origin, std::string_view base, std::string_view session) {
  MergeDirectory directory;
  if (auto made = directory.open(); !made) return std::unexpected(WorkspaceError(made.error()));
  for (const auto& [name, text] : {std::pair{kOrigin, origin}, {kBase, base}, {kSession, session}}) {
    if (auto written = write_whole(directory.fd(), name, text); !written) {
      return std::unexpected(WorkspaceError(written.error()));
    }
  }

  const std::string path = directory.path();
  common::SpawnOptions options;
  // clang-format off
  options.argv = {"git", "merge-file", "--stdout", "--diff3", "-L", "Current origin", "-L", "Baseline",
                  "-L",  "Session workspace", path + "/" + kOrigin, path + "/" + kBase, path + "/" + kSession};
  // clang-format on
  options.working_directory = path;
  options.stdin_mode = common::StreamMode::Null;
  auto run = common::run_collect(std::move(options));
  if (!run) return std::unexpected(WorkspaceError(run.error()));
  const common::ExitStatus& status = run->status;
  if (!status.exited) return std::unexpected(WorkspaceError::flow("Text merge was interrupted"));
  if (status.code >= 128) return std::unexpected(WorkspaceError::flow("Text merge failed"));
  if (!common::is_valid_utf8(run->out))
    return std::unexpected(WorkspaceError::flow("Text merge produced invalid UTF-8"));
  return TextMerge{std::move(run->out), status.code == 0};
}

}  // namespace verdanook::workspace
