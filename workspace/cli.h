// The command line of verdanook-workspace:
//
//   verdanook-workspace --store STORE capture SOURCE
//                                     restore SNAPSHOT DESTINATION
//                                     pack SNAPSHOT
//                                     unpack DESTINATION
//                                     review BASELINE ORIGIN WORKSPACE [--choices CHOICES]
//                                     apply REQUEST
//
// --store belongs to the program and comes before the subcommand. Records
// are compact JSON, followed by a line feed only on a terminal. Digest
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

// The refusals of an archive on a terminal, as tar refuses (Io, own texts).
inline constexpr std::string_view kPackToTerminal =
    "refusing to write a workspace archive to a terminal: redirect standard output to a file or a pipe";
inline constexpr std::string_view kUnpackFromTerminal =
    "refusing to read a workspace archive from a terminal: unpack reads it from standard input";

// The program's standard streams as the subcommands see them.
struct Streams {
  ByteSink& out;                  // pack's archive
  core::ObjectStore::Reader& in;  // unpack's archive
  bool out_is_terminal = false;
  bool in_is_terminal = false;
};

// Runs the subcommand, which opens the store (Core) once the inputs it can
// check without it are found good: a missing capture SOURCE, an unreadable
// apply REQUEST or an archive stream on a terminal creates no store.
// Returns the record to print, if the subcommand has one; pack writes its
// stream to `streams.out` itself and unpack reads `streams.in`.
WorkspaceResult<std::optional<std::string>> execute(const Arguments& args, const Streams& streams);

// Writes a record to `out` (standard output in the program), followed by a
// line feed when `line_end` (a terminal: the prompt starts on a line of its
// own; a program reading a pipe or file gets the record alone). A failed
// write, such as EPIPE on a closed pipe or ENOSPC on a full device, is the
// Io error with the system's text.
WorkspaceResult<void> write_record(ByteSink& out, std::string_view record, bool line_end = false);

// The whole program on the standard streams; returns the exit status.
int run_cli(int argc, const char* const* argv);

}  // namespace verdanook::workspace
