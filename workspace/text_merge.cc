#include "workspace/text_merge.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/remove_tree.h"
#include "common/spawn.h"
#include "common/utf8.h"
#include "common/unique_fd.h"

namespace verdanook::workspace {
namespace {

std::string temporary_root() {
  const char* dir = ::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

common::IoError write_whole(const std::string& path, std::string_view text) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return common::IoError::last();
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::IoError::last();
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Removes the directory when the merge is done, however it ends.
struct DirectoryGuard {
  std::string path;
  ~DirectoryGuard() { common::remove_tree_at(AT_FDCWD, path); }
};

}  // namespace

FlowResult<TextMerge> merge_texts(std::string_view origin, std::string_view base, std::string_view session) {
  std::string pattern = temporary_root() + "/verdanook-merge-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(FlowError(common::IoError::last()));
  DirectoryGuard guard{pattern};
  const std::string origin_path = pattern + "/origin";
  const std::string base_path = pattern + "/base";
  const std::string session_path = pattern + "/workspace";
  for (const auto& [path, text] : {std::pair{origin_path, origin}, {base_path, base}, {session_path, session}}) {
    common::IoError e = write_whole(path, text);
    if (e.code != 0) return std::unexpected(FlowError(e));
  }

  common::SpawnOptions options;
  options.argv = {"git",     "merge-file",     "--stdout", "--diff3",           "-L",      "Current origin",
                  "-L",      "Baseline",       "-L",       "Session workspace", origin_path, base_path,
                  session_path};
  options.working_directory = pattern;
  options.stdin_mode = common::StreamMode::Null;
  auto run = common::run_collect(std::move(options));
  if (!run) return std::unexpected(FlowError(run.error()));
  const common::ExitStatus& status = run->status;
  if (!status.exited) return std::unexpected(FlowError::message("Text merge was interrupted"));
  if (status.code >= 128) return std::unexpected(FlowError::message("Text merge failed"));
  if (!common::is_valid_utf8(run->out)) return std::unexpected(FlowError::message("Text merge produced invalid UTF-8"));
  return TextMerge{std::move(run->out), status.code == 0};
}

}  // namespace verdanook::workspace
