/*
 * Finds where session state lives and locates the three outside executables a session needs.
 * state_root picks VERDANOOK_HOME or $HOME/.verdanook. resolve tries a kind's override variable
 * first, then the resource directory's bin/, then the directory of the app executable, passing
 * each candidate through validate, which canonicalises it with realpath and checks that it is an
 * executable regular file. require resolves the kinds in order and returns the first failure,
 * while inspect_json resolves every kind on its own and reports each result as JSON.
 */
#include "apps/desktop/backend/runtime.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/json_write.h"
#include "common/os_error.h"
#include "common/path_components.h"
#include "common/utf8.h"

namespace verdanook::desktop {

namespace {

// Per kind: the label used in messages and the JSON report, the override environment variable, and
// the file name looked for in the bundle and beside the app.
struct KindInfo {
  std::string_view label;
  std::string_view variable;
  std::string_view file_name;
};

// The return after the switch is reached only for a value outside the three enumerators, and it
// repeats the guest bridge row.
constexpr KindInfo info(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::SessionCli: return {"Verdanook CLI", "VERDANOOK_CLI", "verdanook"};
    case RuntimeKind::Harness: return {"Zo harness", "VERDANOOK_HARNESS", "verdanook-harness"};
    case RuntimeKind::GuestBridge: return {"guest bridge", "VERDANOOK_GUEST_BRIDGE", "verdanook-guest"};
  }
  return {"guest bridge", "VERDANOOK_GUEST_BRIDGE", "verdanook-guest"};
}

// The short token written as "source" in the report, while source_description gives the phrase
// that follows "Resolved from".
constexpr std::string_view source_text(RuntimeSource source) {
  switch (source) {
    case RuntimeSource::Environment: return "environment";
    case RuntimeSource::Bundle: return "bundle";
    case RuntimeSource::Sibling: return "sibling";
  }
  return "sibling";
}

constexpr std::string_view source_description(RuntimeSource source) {
  switch (source) {
    case RuntimeSource::Environment: return "an environment override";
    case RuntimeSource::Bundle: return "the application bundle";
    case RuntimeSource::Sibling: return "the application directory";
  }
  return "the application directory";
}

// The health state is always reported as "unknown" with this text, because nothing here launches
// the executables.
constexpr std::string_view kHealthDetail = "Executables were located but not launched or health-checked.";

// Only a leading '/' counts, so an empty string is relative and an empty VERDANOOK_HOME or
// override fails here.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

// VERDANOOK_HOME wins whenever it is set, even when empty; otherwise HOME "/home/u" gives
// "/home/u/.verdanook". The result is returned as written: it is neither canonicalised nor
// created.
std::expected<std::string, DesktopError> state_root(const Env& env) {
  std::string candidate;
  if (auto home = env.get("VERDANOOK_HOME")) {
    candidate = std::move(*home);
  } else if (auto user_home = env.get("HOME")) {
    candidate = common::join_path(*user_home, ".verdanook");
  } else {
    return std::unexpected(DesktopError::state_directory("HOME is not set"));
  }
  // The same text whichever variable gave the candidate.
  if (!is_absolute(candidate)) return std::unexpected(DesktopError::state_directory("VERDANOOK_HOME must be absolute"));
  return candidate;
}

// Order matters: the absolute check comes first, then the NUL check, then realpath, which follows
// symlinks and removes "." and "..". A dangling link fails with ENOENT, and a file used as a
// directory fails with ENOTDIR. Only then does stat run on the canonical path.
std::expected<std::string, std::string> validate(std::string_view path) {
  if (!is_absolute(path)) return std::unexpected(std::string("path must be absolute"));
  // A path with a NUL cannot reach the system; the system's own answer to
  // such an argument is EINVAL.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(common::os_error_text(EINVAL));
  const std::string text(path);
  // With a null buffer realpath allocates the result, and the deleter releases it with free.
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(text.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(common::os_error_text(errno));
  struct stat st{};
  if (::stat(canonical.get(), &st) != 0) return std::unexpected(common::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("path is not a regular file"));
  // Any one execute bit is enough, so a file with mode 0010 passes.
  if ((st.st_mode & 0111) == 0) return std::unexpected(std::string("file is not executable"));
  return std::string(canonical.get());
}

// A failing override yields, for example, "Verdanook CLI from VERDANOOK_CLI: path must be
// absolute" inside runtime_unavailable.
std::expected<ResolvedBinary, DesktopError> resolve(RuntimeKind kind, const AppHandle& app) {
  const KindInfo k = info(kind);
  // A set override is final, valid or not.
  if (auto value = app.env().get(k.variable)) {
    auto path = validate(*value);
    if (!path)
      return std::unexpected(
          DesktopError::runtime_unavailable(concat({k.label, " from ", k.variable, ": ", path.error()})));
    return ResolvedBinary{std::move(*path), RuntimeSource::Environment};
  }
  // The executable path is needed before any candidate is tried, so failing to find it ends the
  // search even when the bundle holds a good file.
  auto exe = app.executable_path();
  if (!exe) {
    return std::unexpected(
        DesktopError::runtime_unavailable("cannot locate the desktop executable: " + exe.error().message()));
  }
  std::optional<std::string> bundle, sibling;
  // There is no bundle candidate without a resource directory, and no sibling candidate when the
  // executable path has no parent.
  if (auto resources = app.resource_dir())
    bundle = common::join_path(common::join_path(*resources, "bin"), k.file_name);
  if (auto dir = common::parent_path(*exe)) sibling = common::join_path(*dir, k.file_name);
  // The candidates' own failures say nothing the missing-text does not.
  if (bundle) {
    if (auto path = validate(*bundle)) return ResolvedBinary{std::move(*path), RuntimeSource::Bundle};
  }
  if (sibling) {
    if (auto path = validate(*sibling)) return ResolvedBinary{std::move(*path), RuntimeSource::Sibling};
  }
  return std::unexpected(DesktopError::runtime_unavailable(
      concat({k.label, " is missing. Set ", k.variable, " to an absolute executable path or install ", k.file_name,
              " beside the app."})));
}

// The kinds are resolved as CLI, then harness, then bridge, and the kinds after a failure are not
// resolved at all.
std::expected<RuntimePaths, DesktopError> require(const AppHandle& app) {
  auto cli = resolve(RuntimeKind::SessionCli, app);
  if (!cli) return std::unexpected(std::move(cli.error()));
  auto harness = resolve(RuntimeKind::Harness, app);
  if (!harness) return std::unexpected(std::move(harness.error()));
  auto bridge = resolve(RuntimeKind::GuestBridge, app);
  if (!bridge) return std::unexpected(std::move(bridge.error()));
  return RuntimePaths{std::move(cli->path), std::move(harness->path), std::move(bridge->path)};
}

// The components array goes into its own buffer and is spliced in raw, because "ready" comes
// before "components" in the output but is known only after every kind has been resolved.
std::string inspect_json(const AppHandle& app) {
  std::string components;
  bool ready = true;
  common::json::Writer w(components);
  w.begin_array();
  for (RuntimeKind kind : kRuntimeKinds) {
    auto found = resolve(kind, app);
    // ready stays true only if every kind resolves.
    ready = ready && found.has_value();
    w.begin_object().key("label").string(info(kind).label).key("available").boolean(found.has_value()).key("source");
    if (found) {
      w.string(source_text(found->source))
          .key("detail")
          .string(concat({"Resolved from ", source_description(found->source), "."}));
    } else {
      // Paths from the environment may hold bytes that are not UTF-8.
      w.null().key("detail").string(common::lossy_utf8(found.error().message()));
    }
    w.end_object();
  }
  w.end_array();
  (void)w.finish();  // every text written is UTF-8

  // The outer object: ready, a fixed health object, then the prebuilt components array.
  std::string out;
  common::json::Writer r(out);
  r.begin_object()
      .key("ready")
      .boolean(ready)
      .key("health")
      .begin_object()
      .key("state")
      .string("unknown")
      .key("detail")
      .string(kHealthDetail)
      .end_object()
      .key("components")
      .raw(components)
      .end_object();
  (void)r.finish();
  return out;
}

}  // namespace verdanook::desktop
