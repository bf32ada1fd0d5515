// The command line of verdanook-workspace:
//
//   verdanook-workspace --store STORE capture SOURCE
//                                     restore SNAPSHOT DESTINATION
//                                     pack SNAPSHOT
//                                     unpack DESTINATION
//                                     review BASELINE ORIGIN WORKSPACE [--choices CHOICES]
//                                     apply REQUEST
//
// --store belongs to the program and comes before the subcommand. Digest
// arguments are parsed while the command line is, so a bad one is a usage
// error. Exit statuses: 0 success or help (help on stdout); 1 a failed
// operation, reported as the one line "verdanook-workspace: <text>" on
// stderr; 2 a wrong command line (message and usage on stderr) or no
// arguments at all (help on stderr).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/digest.h"
#include "core/store.h"
#include "workspace/error.h"
#include "workspace/stream.h"

namespace verdanook::workspace {

inline constexpr const char* kProgramName = "verdanook-workspace";

// A positional argument: a path exactly as typed, or a parsed digest.
using ArgumentValue = std::variant<std::string, core::Digest>;

struct Arguments {
  std::string store;
  std::string command;                // the subcommand's name
  std::vector<ArgumentValue> values;  // its positional arguments, in order
  std::optional<std::string> choices;  // review's --choices
};

// How a run ends without an operation: help, or a wrong command line.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Never throws; the parser's exceptions stay inside.
std::variant<Arguments, ParseExit> parse_arguments(int argc, const char* const* argv);

// Opens the store (Core) and runs the subcommand. Returns the record to
// print, if the subcommand has one; pack writes its stream to `out` itself
// and unpack reads `in`.
WorkspaceResult<std::optional<std::string>> execute(const Arguments& args, ByteSink& out,
                                                    core::ObjectStore::Reader& in);

// Writes a record to `out` (standard output in the program); a failed write,
// such as EPIPE on a closed pipe or ENOSPC on a full device, is the Io
// error with the system's text.
WorkspaceResult<void> write_record(ByteSink& out, std::string_view record);

// The whole program on the standard streams; returns the exit status.
int run_cli(int argc, const char* const* argv);

}  // namespace verdanook::workspace
