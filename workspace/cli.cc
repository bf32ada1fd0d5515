/*
 * Parses the workspace command line with CLI11 and runs one subcommand. parse_arguments returns
 * either Arguments (store, command name, positional values typed by the kSubcommands table,
 * optional choices) or a ParseExit with status and texts for standard output and standard error.
 * kSubcommands drives both sides: parsing adds one CLI11 subcommand per entry in table order, and
 * execute finds the entry by name and calls its runner with a LazyStore. Runners check their own
 * inputs first and open the store only on first need. run_cli wires the descriptors, prints parse
 * exits, failures and the record a runner returns.
 */
#include "workspace/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <array>
#include <cerrno>
#include <span>
#include <string_view>

#include "core/capture.h"
#include "workspace/apply.h"
#include "workspace/archive.h"
#include "workspace/records.h"
#include "workspace/review.h"
#include "workspace/stored_snapshot.h"

namespace verdanook::workspace {

namespace {

using Record = std::optional<std::string>;

// The store, opened on first use: a subcommand checks what it can of its
// own inputs first, so that a mistyped path creates no store.
class LazyStore {
 public:
  // Only the root is kept; nothing touches the disk until get is called.
  explicit LazyStore(std::string root) : root_(std::move(root)) {}
  // Opens the store once and hands out the same pointer after that, valid while this LazyStore
  // lives. A failed open leaves store_ empty, so a later call tries again.
  WorkspaceResult<const core::ObjectStore*> get() {
    if (!store_) {
      auto opened = core::ObjectStore::open(root_);
      if (!opened) return std::unexpected(WorkspaceError(std::move(opened).error()));
      store_.emplace(std::move(*opened));
    }
    return &*store_;
  }

 private:
  std::string root_;
  std::optional<core::ObjectStore> store_;
};

using Runner = WorkspaceResult<Record> (*)(LazyStore&, const Arguments&, const Streams&);

enum class ValueKind { Path, Digest };
struct Positional {
  const char* name;
  ValueKind kind;
};

struct Subcommand {
  const char* name;
  std::span<const Positional> positionals;
  bool choices;  // takes --choices CHOICES
  Runner run;
};

// The table's ValueKind for position i decides which variant alternative parse_arguments stored,
// so a runner must read each position with the getter of its kind.
const std::string& path_at(const Arguments& args, size_t i) { return std::get<std::string>(args.values.at(i)); }
const core::Digest& digest_at(const Arguments& args, size_t i) { return std::get<core::Digest>(args.values.at(i)); }

template <class T>
std::unexpected<WorkspaceError> failure(T&& error) {
  return std::unexpected(WorkspaceError(std::forward<T>(error)));
}

// The snapshot's JSON stored, and the Captured record of it.
WorkspaceResult<Record> store_and_record(const core::ObjectStore& store, const core::TreeSnapshot& snapshot) {
  auto json = snapshot_json(snapshot);
  if (!json) return std::unexpected(std::move(json).error());
  auto digest = store.put_bytes(*json);
  if (!digest) return failure(std::move(digest).error());
  return captured_record(*digest, *json);
}

// lstat checks the path itself without following a final symbolic link.
WorkspaceResult<Record> run_capture(LazyStore& lazy, const Arguments& args, const Streams&) {
  // A source that is not there fails before the store is made.
  const std::string& source = path_at(args, 0);
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return failure(core::Error::io(common::IoError::at_path(errno, source)));
  auto store = lazy.get();
  if (!store) return std::unexpected(std::move(store).error());
  // The empty policy: a workspace is captured whole, node_modules included.
  const core::Snapshotter snapshotter(**store, core::CapturePolicy{});
  auto snapshot = snapshotter.capture(source);
  if (!snapshot) return failure(std::move(snapshot).error());
  return store_and_record(**store, *snapshot);
}

WorkspaceResult<Record> run_restore(LazyStore& lazy, const Arguments& args, const Streams&) {
  auto store = lazy.get();
  if (!store) return std::unexpected(std::move(store).error());
  auto snapshot = load_stored_snapshot(**store, digest_at(args, 0));
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  // Builds a Snapshotter over the store to write the loaded snapshot out at DESTINATION.
  if (auto restored = core::Snapshotter::create(**store).restore(*snapshot, path_at(args, 1)); !restored) {
    return failure(std::move(restored).error());
  }
  return Record{};
}

// The terminal check comes before the store is opened, so a refused pack creates no store.
WorkspaceResult<Record> run_pack(LazyStore& lazy, const Arguments& args, const Streams& streams) {
  // As tar does: an archive is no text for a terminal.
  if (streams.out_is_terminal) return failure(common::IoError::own(std::string(kPackToTerminal)));
  auto store = lazy.get();
  if (!store) return std::unexpected(std::move(store).error());
  auto snapshot = load_stored_snapshot(**store, digest_at(args, 0));
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  if (auto packed = pack(**store, *snapshot, streams.out); !packed) return std::unexpected(std::move(packed).error());
  return Record{};
}

WorkspaceResult<Record> run_unpack(LazyStore& lazy, const Arguments& args, const Streams& streams) {
  // The argument is where the tree goes; the archive comes on standard
  // input, and a terminal there would only wait for it.
  if (streams.in_is_terminal) return failure(common::IoError::own(std::string(kUnpackFromTerminal)));
  auto store = lazy.get();
  if (!store) return std::unexpected(std::move(store).error());
  // Objects arrive in the store while unpack reads; the tree is restored from the returned
  // snapshot.
  auto snapshot = unpack(**store, streams.in);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  if (auto restored = core::Snapshotter::create(**store).restore(*snapshot, path_at(args, 0)); !restored) {
    return failure(std::move(restored).error());
  }
  // Stored only once the tree is in place: a stored snapshot means a
  // complete import.
  return store_and_record(**store, *snapshot);
}

WorkspaceResult<Record> run_review_command(LazyStore& lazy, const Arguments& args, const Streams&) {
  auto store = lazy.get();
  if (!store) return std::unexpected(std::move(store).error());
  // args.choices is set only when --choices was given.
  auto record = run_review(**store, digest_at(args, 0), digest_at(args, 1), digest_at(args, 2), args.choices);
  if (!record) return std::unexpected(std::move(record).error());
  return Record{std::move(*record)};
}

WorkspaceResult<Record> run_apply_command(LazyStore& lazy, const Arguments& args, const Streams&) {
  // A request that cannot be read or parsed fails before the store is made.
  auto request = read_apply_request(path_at(args, 0));
  if (!request) return std::unexpected(std::move(request).error());
  auto store = lazy.get();
  if (!store) return std::unexpected(std::move(store).error());
  auto record = run_apply(**store, *request);
  if (!record) return std::unexpected(std::move(record).error());
  return Record{std::move(*record)};
}

constexpr Positional kCaptureArgs[] = {{"SOURCE", ValueKind::Path}};
constexpr Positional kRestoreArgs[] = {{"SNAPSHOT", ValueKind::Digest}, {"DESTINATION", ValueKind::Path}};
constexpr Positional kPackArgs[] = {{"SNAPSHOT", ValueKind::Digest}};
constexpr Positional kUnpackArgs[] = {{"DESTINATION", ValueKind::Path}};
constexpr Positional kReviewArgs[] = {
    {"BASELINE", ValueKind::Digest}, {"ORIGIN", ValueKind::Digest}, {"WORKSPACE", ValueKind::Digest}};
constexpr Positional kApplyArgs[] = {{"REQUEST", ValueKind::Path}};

// The tool's help names the subcommands and their arguments and describes
// none of them.
constexpr std::array<Subcommand, 6> kSubcommands{{
    {"capture", kCaptureArgs, false, run_capture},
    {"restore", kRestoreArgs, false, run_restore},
    {"pack", kPackArgs, false, run_pack},
    {"unpack", kUnpackArgs, false, run_unpack},
    {"review", kReviewArgs, true, run_review_command},
    {"apply", kApplyArgs, false, run_apply_command},
}};

// A linear search by exact name; nullptr when none matches.
const Subcommand* find_subcommand(std::string_view name) {
  for (const Subcommand& s : kSubcommands) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// For restore this gives "Usage: <program> --store STORE restore SNAPSHOT DESTINATION"; with no
// subcommand it ends in "<COMMAND>".
std::string usage_line(const Subcommand* sub) {
  std::string line = std::string("Usage: ") + kProgramName + " --store STORE ";
  if (!sub) return line + "<COMMAND>";
  line += sub->name;
  for (const Positional& p : sub->positionals) line += std::string(" ") + p.name;
  if (sub->choices) line += " [--choices CHOICES]";
  return line;
}

// Digest arguments are converted while parsing; a bad one fails the parse
// with the core message.
const CLI::Validator kDigestValidator(
    [](std::string& text) -> std::string {
      // A CLI11 validator passes on an empty string and fails with any other string as its
      // message.
      auto digest = core::Digest::from_str(text);
      return digest ? std::string() : digest.error().message();
    },
    "", "DIGEST");

}  // namespace

// Status 0 marks requested help; status 2 marks an empty command line or an error. The help text
// goes to standard output or standard error accordingly.
std::variant<Arguments, ParseExit> parse_arguments(int argc, const char* const* argv) {
  CLI::App app("", kProgramName);
  std::string store;
  // --store belongs to the main app, so CLI11 takes it only before the subcommand name.
  CLI::Option* store_option = app.add_option("--store", store)->option_text("STORE")->required();
  // Exactly one subcommand must be given.
  app.require_subcommand(1);

  // Positional text per subcommand, converted to digests only after parsing succeeds.
  std::array<std::array<std::string, 3>, kSubcommands.size()> raw;
  std::string choices;
  std::array<CLI::App*, kSubcommands.size()> subs{};
  std::array<CLI::Option*, kSubcommands.size()> choice_options{};
  for (size_t i = 0; i < kSubcommands.size(); ++i) {
    const Subcommand& s = kSubcommands[i];
    subs[i] = app.add_subcommand(s.name);
    for (size_t j = 0; j < s.positionals.size(); ++j) {
      // An empty type name keeps CLI11 from printing a value type beside each positional in help.
      CLI::Option* opt = subs[i]->add_option(s.positionals[j].name, raw[i][j])->required()->type_name("");
      if (s.positionals[j].kind == ValueKind::Digest) opt->check(kDigestValidator);
    }
    // All subcommands with --choices share one string; only one subcommand is parsed.
    if (s.choices) choice_options[i] = subs[i]->add_option("--choices", choices)->option_text("CHOICES");
  }
  // `help [COMMAND]`: the program's help, or a subcommand's.
  std::string help_topic;
  bool help_command = false;
  // The help subcommand throws CallForHelp once parsed, joining the --help path; help_command
  // tells the two apart.
  CLI::App* help = app.add_subcommand("help");
  help->add_option("COMMAND", help_topic)->type_name("");
  help->parse_complete_callback([&help_command] {
    help_command = true;
    throw CLI::CallForHelp();
  });

  // With no arguments, the full help goes to standard error with status 2.
  if (argc <= 1) return ParseExit{2, "", app.help()};

  const Subcommand* selected = nullptr;
  try {
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError&) {
      // Notes which subcommand had started before the error is rethrown, so the usage line can
      // name it.
      for (size_t i = 0; i < subs.size(); ++i) {
        if (subs[i]->parsed()) selected = &kSubcommands[i];
      }
      throw;
    }
  } catch (const CLI::CallForHelp&) {
    // --help prints CLI11's help on standard output with status 0.
    if (!help_command) return ParseExit{0, app.help(), ""};
    // "help" alone gives the program's help.
    if (help_topic.empty())
      return ParseExit{0, app.get_formatter()->make_help(&app, kProgramName, CLI::AppFormatMode::Normal), ""};
    // "help NAME" gives that subcommand's help, titled with the program and subcommand names.
    for (size_t i = 0; i < subs.size(); ++i) {
      if (help_topic == kSubcommands[i].name) {
        return ParseExit{
            0,
            subs[i]->get_formatter()->make_help(subs[i], std::string(kProgramName) + " " + kSubcommands[i].name,
                                                CLI::AppFormatMode::Normal),
            ""};
      }
    }
    // An unknown help topic is an error with status 2.
    return ParseExit{2, "",
                     "error: unknown command " + help_topic + "\n\n" + usage_line(nullptr) +
                         "\n\nFor more information, try '--help'.\n"};
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    // A word that names no subcommand is left over; say so rather than
    // that a subcommand is missing.
    if (!selected && !app.remaining().empty() && app.get_subcommands().empty()) {
      message = "unrecognized subcommand '" + app.remaining().front() + "'";
    }
    // --store present in argv but not counted on the main app means it followed the subcommand;
    // this message replaces any other.
    if (store_option->count() == 0) {
      for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--store" || arg.starts_with("--store=")) message = "--store must come before the subcommand";
      }
    }
    return ParseExit{2, "",
                     "error: " + message + "\n\n" + usage_line(selected) + "\n\nFor more information, try '--help'.\n"};
  }

  // Only the one parsed subcommand fills the Arguments; values follow its positionals' order.
  Arguments args;
  args.store = store;
  for (size_t i = 0; i < subs.size(); ++i) {
    if (!subs[i]->parsed()) continue;
    const Subcommand& s = kSubcommands[i];
    args.command = s.name;
    for (size_t j = 0; j < s.positionals.size(); ++j) {
      if (s.positionals[j].kind == ValueKind::Digest) {
        // kDigestValidator already accepted this text, so from_str yields a digest.
        args.values.emplace_back(*core::Digest::from_str(raw[i][j]));  // checked while parsing
      } else {
        args.values.emplace_back(raw[i][j]);
      }
    }
    // choices stays unset unless --choices was given to this subcommand.
    if (choice_options[i] && choice_options[i]->count() > 0) args.choices = choices;
  }
  return args;
}

WorkspaceResult<std::optional<std::string>> execute(const Arguments& args, const Streams& streams) {
  const Subcommand* sub = find_subcommand(args.command);
  // Arguments built outside parse_arguments may carry any name, so a miss is a failure, not a
  // crash.
  if (!sub) return failure(WorkspaceError::flow("unknown command " + args.command));
  LazyStore store(args.store);
  return sub->run(store, args, streams);
}

// Returns the process status: the parse exit's own, 1 for any reported failure, 0 otherwise.
int run_cli(int argc, const char* const* argv) {
  FdSink out(STDOUT_FILENO), err(STDERR_FILENO);
  const auto report = [&err](const WorkspaceError& e) {
    (void)err.write_all(std::string(kProgramName) + ": " + e.message() + "\n");
    return 1;
  };

  auto parsed = parse_arguments(argc, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    // Help text that cannot be written is a failure with status 1; the standard error text is then
    // not written.
    if (auto w = out.write_all(exit->out); !w) return report(WorkspaceError(std::move(w).error()));
    (void)err.write_all(exit->err);
    return exit->status;
  }

  common::FdReader in(STDIN_FILENO);
  // Runners use these flags to refuse a terminal, and write_record uses the first to end the
  // record with a newline.
  const Streams streams{out, in, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDIN_FILENO) == 1};
  auto record = execute(std::get<Arguments>(parsed), streams);
  if (!record) return report(record.error());
  // An empty Record means the subcommand prints nothing.
  if (*record) {
    if (auto w = write_record(out, **record, streams.out_is_terminal); !w) return report(w.error());
  }
  return 0;
}

// The record is written as is; a newline follows only when line_end is set, so piped output
// carries the record alone.
WorkspaceResult<void> write_record(ByteSink& out, std::string_view record, bool line_end) {
  if (auto w = out.write_all(record); !w) return std::unexpected(WorkspaceError(std::move(w).error()));
  if (line_end) {
    if (auto w = out.write_all("\n"); !w) return std::unexpected(WorkspaceError(std::move(w).error()));
  }
  return {};
}

}  // namespace verdanook::workspace
