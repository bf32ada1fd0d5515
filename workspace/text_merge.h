// The three-way text merge of one conflicting file, done by `git merge-file`.
//
// git runs with a fixed argv, standard input empty, in a fresh 0700
// directory under the system's temporary directory that holds the three
// texts; that directory is also git's working directory, so git reads no
// repository configuration from around the caller. It is removed afterwards,
// also on failure, and also when SIGTERM, SIGINT or SIGHUP ends the tool
// during the merge: for that time a handler removes it and re-raises the
// signal with its default action. Not thread-safe: one merge at a time.
#pragma once

#include <string>
#include <string_view>

#include "workspace/error.h"

namespace verdanook::workspace {

struct TextMerge {
  std::string text;  // the merge result; conflict markers when not clean
  bool clean = false;
};

// Exit 0 is clean, 1 to 127 count conflicts, 128 or more is "Text merge
// failed", a signal "Text merge was interrupted", output that is not UTF-8
// "Text merge produced invalid UTF-8". Io when the files cannot be written or
// git cannot be started.
WorkspaceResult<TextMerge> merge_texts(std::string_view origin, std::string_view base, std::string_view session);

}  // namespace verdanook::workspace
