// verdanook-core-demo: the core library's capture and restore from the shell,
// for the demo run and the whole-program benchmarks until the workspace tool
// exists.
//
//   capture <store> <dir>            prints the snapshot digest; the snapshot
//                                    itself is stored so restore can find it
//   restore <store> <digest> <dest>
//   verify <store> <digest>          prints a one-line summary
//
// Exit status: 0 success, 1 a core error (one line on stderr), 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "common/main_guard.h"
#include "common/os_error.h"
#include "core/capture.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/snapshot.h"
#include "core/store.h"

namespace {

using verdanook::core::CapturePolicy;
using verdanook::core::Digest;
using verdanook::core::Error;
using verdanook::core::ObjectStore;
using verdanook::core::Result;
using verdanook::core::Snapshotter;
using verdanook::core::TreeSnapshot;

constexpr const char* kProgram = "verdanook-core-demo";
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// The snapshot whose JSON is stored under `text`, read back through the
// store's verification.
Result<TreeSnapshot> load_snapshot(const ObjectStore& store, std::string_view text) {
  auto digest = Digest::from_str(text);
  if (!digest) return std::unexpected(digest.error());
  auto fd = store.open_verified(*digest);
  if (!fd) return std::unexpected(fd.error());
  return TreeSnapshot::read_from_fd(fd->get());
}

Result<std::string> run_capture(const ObjectStore& store, const char* const* args) {
  // No exclusions: the benchmarks compare against tools that take everything.
  Snapshotter snapshotter(store, CapturePolicy{});
  auto snapshot = snapshotter.capture(args[0]);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto json = snapshot->to_json();
  if (!json) return std::unexpected(json.error());
  auto digest = store.put_bytes(*json);
  if (!digest) return std::unexpected(digest.error());
  return digest->to_hex() + "\n";
}

Result<std::string> run_restore(const ObjectStore& store, const char* const* args) {
  auto snapshot = load_snapshot(store, args[0]);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto restored = Snapshotter::create(store).restore(*snapshot, args[1]);
  if (!restored) return std::unexpected(restored.error());
  return std::string();
}

Result<std::string> run_verify(const ObjectStore& store, const char* const* args) {
  auto snapshot = load_snapshot(store, args[0]);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto valid = snapshot->validate();
  if (!valid) return std::unexpected(valid.error());
  size_t dirs = 0, files = 0, links = 0;
  uint64_t bytes = 0;
  for (const auto& entry : snapshot->entries) {
    if (const auto* file = std::get_if<verdanook::core::FileKind>(&entry.kind)) {
      ++files;
      bytes += file->length;
    } else if (entry.is_directory()) {
      ++dirs;
    } else {
      ++links;
    }
  }
  return "valid: " + std::to_string(files) + " files, " + std::to_string(dirs) + " directories, " +
         std::to_string(links) + " symlinks, " + std::to_string(bytes) + " bytes\n";
}

struct Command {
  const char* name;
  int arg_count;  // after the store
  Result<std::string> (*run)(const ObjectStore&, const char* const*);
};

constexpr Command kCommands[] = {
    {"capture", 1, run_capture},
    {"restore", 2, run_restore},
    {"verify", 1, run_verify},
};

int usage() {
  std::fprintf(stderr,
               "usage: %s capture <store> <dir>\n"
               "       %s restore <store> <digest> <dest>\n"
               "       %s verify <store> <digest>\n",
               kProgram, kProgram, kProgram);
  return kExitUsage;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return kExitError;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const Command* command = nullptr;
  for (const auto& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) command = &c;
  }
  if (command == nullptr || argc != 3 + command->arg_count) return usage();

  auto store = ObjectStore::open(argv[2]);
  if (!store) return fail(store.error().message());
  auto output = command->run(*store, argv + 3);
  if (!output) return fail(output.error().message());

  // A full disk or closed pipe on stdout must not pass for success.
  if (std::fputs(output->c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    return fail(verdanook::common::os_error_text(errno));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return verdanook::common::run_guarded(std::string(kProgram) + ": ", kExitError, [&] { return run(argc, argv); });
}
