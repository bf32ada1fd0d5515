/*
 * Tests state_root against tables of environment maps, and tests resolve, require and inspect_json
 * against a temporary tree. The fixture builds tools/ with an executable, a file with only the
 * group execute bit, a non-executable file, an absolute symlink, a relative symlink and a dangling
 * one, plus an app layout with bin/ and a bundle bin/. FakeApp supplies the variables, executable
 * path and resource directory that resolve reads. Expected paths pass through realpath so they
 * match the canonical paths validate returns, and each failure is written as "error: " plus the
 * full message, so one string column covers both outcomes.
 */
#include "apps/desktop/backend/runtime.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "apps/desktop/backend/fake_app_test_support.h"
#include "common/os_error.h"
#include "tests/support/testing.h"

namespace verdanook::desktop {
namespace {

using testing::FakeApp;
namespace vt = verdanook::testing;

// Returns a marker string instead of failing, so a realpath failure shows up as a mismatched
// expectation that names the path.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "(realpath failed: " + path + ")";
  return buf;
}

// The cases expect "/home/u/" and "/" to join with ".verdanook" without a doubled slash. An empty
// HOME is rejected as relative, with the VERDANOOK_HOME text.
TEST(StateRoot, FromTheEnvironment) {
  const std::string prefix = "could not resolve the Verdanook state directory: ";
  const struct {
    FakeApp::Vars vars;
    std::string expected;  // the root, or "error: " and the full message
  } cases[] = {
      {{}, "error: " + prefix + "HOME is not set"},
      {{{"HOME", "/home/u"}}, "/home/u/.verdanook"},
      {{{"HOME", "/home/u/"}}, "/home/u/.verdanook"},
      {{{"HOME", "/"}}, "/.verdanook"},
      // Whichever variable gave a relative root, the text names VERDANOOK_HOME.
      {{{"HOME", "home/u"}}, "error: " + prefix + "VERDANOOK_HOME must be absolute"},
      {{{"HOME", ""}}, "error: " + prefix + "VERDANOOK_HOME must be absolute"},
      // Set, even empty, it is final: HOME is not consulted.
      {{{"VERDANOOK_HOME", ""}, {"HOME", "/home/u"}}, "error: " + prefix + "VERDANOOK_HOME must be absolute"},
      {{{"VERDANOOK_HOME", "state"}, {"HOME", "/home/u"}}, "error: " + prefix + "VERDANOOK_HOME must be absolute"},
      {{{"VERDANOOK_HOME", "/v"}}, "/v"},
      // Taken as written: not made canonical, not checked for existence.
      {{{"VERDANOOK_HOME", "/nonexistent/a/../b/"}, {"HOME", "/home/u"}}, "/nonexistent/a/../b/"},
  };
  // Each case gets a fresh MapEnv holding only its own variables, so an unset HOME really is
  // absent.
  for (const auto& c : cases) {
    const MapEnv env(c.vars);
    auto root = state_root(env);
    const std::string got = root ? *root : "error: " + root.error().message();
    EXPECT_EQ(got, c.expected);
    if (!root) {
      // Each failure must also carry the state_directory code, not only the text.
      EXPECT_EQ(root.error().code(), "state_directory");
    }
  }
}

// <tmp>/tools holds what overrides name; <tmp>/app is an installed app:
// bin/verdanook-desktop (never run) and lib/verdanook-desktop/bin (bundle).
class RuntimeTest : public ::testing::Test {
 protected:
  // Three file modes cover the executable checks: 0755 passes, 0010 passes with only the group
  // execute bit, and 0644 fails as not executable.
  void SetUp() override {
    vt::make_dirs(tmp_ / "tools");
    vt::make_dirs(app_bin());
    vt::make_dirs(bundle_bin());
    vt::write_file(tmp_ / "tools/real", "#!/bin/sh\n", 0755);
    vt::write_file(tmp_ / "tools/group-only", "#!/bin/sh\n", 0010);
    vt::write_file(tmp_ / "tools/plain", "#!/bin/sh\n", 0644);
    ASSERT_EQ(::symlink((tmp_ / "tools/real").c_str(), (tmp_ / "tools/link").c_str()), 0);
    // The relative link sits in app/ and names "../tools/real", which is resolved from the link's
    // own directory, so realpath reaches tools/real.
    ASSERT_EQ(::symlink("../tools/real", (tmp_ / "app/relative-link").c_str()), 0);
    // The target tools/nowhere is never created, so resolving this link fails with ENOENT.
    ASSERT_EQ(::symlink((tmp_ / "tools/nowhere").c_str(), (tmp_ / "tools/dangling").c_str()), 0);
  }

  // The verdanook-desktop path under this directory is handed to FakeApp but never written; the
  // sibling lookup uses only its parent directory.
  std::string app_bin() const { return tmp_ / "app/bin"; }
  std::string bundle_bin() const { return tmp_ / "app/lib/verdanook-desktop/bin"; }
  // The resource directory is lib/verdanook-desktop, so resolve's bundle candidates land in
  // bundle_bin().
  FakeApp app(FakeApp::Vars vars = {}) const {
    return FakeApp(std::move(vars), app_bin() + "/verdanook-desktop", tmp_ / "app/lib/verdanook-desktop");
  }
  // Writes a shell stub with the given mode, so a case can make an executable or a non-executable
  // candidate.
  void install(const std::string& dir, const std::string& file, mode_t mode = 0755) const {
    vt::write_file(dir + "/" + file, "#!/bin/sh\n", mode);
  }

  vt::TempDir tmp_;
};

// An override is validated and never falls back, even with a good bundle.
TEST_F(RuntimeTest, OverrideTable) {
  // A good bundle and a good sibling are both present, so any fallback from a bad override would
  // show up as a success instead of the expected error.
  install(bundle_bin(), "verdanook");
  install(app_bin(), "verdanook");
  // Every failure text is the runtime_unavailable wording, then the label and the variable, then
  // validate's own reason.
  const std::string prefix = "required runtime components are unavailable: Verdanook CLI from VERDANOOK_CLI: ";
  // The rows cover a plain path, an absolute link, a path with "." and "..", a relative link and a
  // group-only file, all accepted. They also cover relative and empty values, a missing file, a
  // dangling link, a file used as a directory, a directory, the /dev/null device and a
  // non-executable file.
  const struct {
    std::string value;
    std::string expected;  // the located path, or "error: " and the full message
  } cases[] = {
      {tmp_ / "tools/real", canonical(tmp_ / "tools/real")},
      {tmp_ / "tools/link", canonical(tmp_ / "tools/real")},
      {tmp_ / "tools/./../tools/real", canonical(tmp_ / "tools/real")},
      {tmp_ / "app/relative-link", canonical(tmp_ / "tools/real")},
      {tmp_ / "tools/group-only", canonical(tmp_ / "tools/group-only")},
      {"tools/real", "error: " + prefix + "path must be absolute"},
      {"", "error: " + prefix + "path must be absolute"},
      {tmp_ / "tools/missing", "error: " + prefix + common::os_error_text(ENOENT)},
      {tmp_ / "tools/dangling", "error: " + prefix + common::os_error_text(ENOENT)},
      {tmp_ / "tools/plain/x", "error: " + prefix + common::os_error_text(ENOTDIR)},
      {tmp_ / "tools", "error: " + prefix + "path is not a regular file"},
      {"/dev/null", "error: " + prefix + "path is not a regular file"},
      {tmp_ / "tools/plain", "error: " + prefix + "file is not executable"},
  };
  for (const auto& c : cases) {
    const FakeApp a = app({{"VERDANOOK_CLI", c.value}});
    auto found = resolve(RuntimeKind::SessionCli, a);
    if (found) {
      EXPECT_EQ(found->path, c.expected) << c.value;
      EXPECT_EQ(found->source, RuntimeSource::Environment) << c.value;
    } else {
      EXPECT_EQ("error: " + found.error().message(), c.expected) << c.value;
      // The code is checked as well, so each override failure must be runtime_unavailable.
      EXPECT_EQ(found.error().code(), "runtime_unavailable");
    }
  }
}

// Each kind reads its own variable and file name.
TEST_F(RuntimeTest, KindsUseTheirOwnNames) {
  // The harness is found only in the bundle and the guest bridge only beside the app, so each kind
  // must use its own file name to succeed.
  install(bundle_bin(), "verdanook-harness");
  install(app_bin(), "verdanook-guest");
  const FakeApp a = app({{"VERDANOOK_CLI", tmp_ / "tools/link"}});
  auto cli = resolve(RuntimeKind::SessionCli, a);
  auto harness = resolve(RuntimeKind::Harness, a);
  auto bridge = resolve(RuntimeKind::GuestBridge, a);
  ASSERT_TRUE(cli && harness && bridge);
  EXPECT_EQ(cli->source, RuntimeSource::Environment);
  EXPECT_EQ(harness->path, canonical(bundle_bin() + "/verdanook-harness"));
  EXPECT_EQ(harness->source, RuntimeSource::Bundle);
  EXPECT_EQ(bridge->path, canonical(app_bin() + "/verdanook-guest"));
  EXPECT_EQ(bridge->source, RuntimeSource::Sibling);

  // A relative harness override and a non-executable bridge override each fail under their own
  // label and variable.
  const FakeApp bad = app({{"VERDANOOK_HARNESS", "x"}, {"VERDANOOK_GUEST_BRIDGE", tmp_ / "tools/plain"}});
  EXPECT_EQ(resolve(RuntimeKind::Harness, bad).error().message(),
            "required runtime components are unavailable: Zo harness from VERDANOOK_HARNESS: path must be absolute");
  EXPECT_EQ(resolve(RuntimeKind::GuestBridge, bad).error().message(),
            "required runtime components are unavailable: guest bridge from VERDANOOK_GUEST_BRIDGE: file is not "
            "executable");
}

// Without an override: the bundle first, then beside the executable; a
// candidate that fails the checks is passed over silently.
TEST_F(RuntimeTest, BundleThenSibling) {
  const std::string missing =
      "required runtime components are unavailable: Verdanook CLI is missing. Set VERDANOOK_CLI to an absolute "
      "executable path or install verdanook beside the app.";
  const struct {
    const char* name;
    // A mode of 0 means the file is not installed.
    mode_t bundle;   // 0: absent
    mode_t sibling;  // 0: absent
    bool resources;  // whether the resource directory is known
    std::string expected;
  } cases[] = {
      {"both", 0755, 0755, true, "bundle"},
      {"bundle only", 0755, 0, true, "bundle"},
      {"sibling only", 0, 0755, true, "sibling"},
      {"bundle not executable", 0644, 0755, true, "sibling"},
      {"no resource directory", 0755, 0755, false, "sibling"},
      {"neither executable", 0644, 0644, true, "error: " + missing},
      {"neither", 0, 0, true, "error: " + missing},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh tree, so files installed by an earlier case cannot satisfy a later
    // one.
    vt::TempDir fresh;
    vt::make_dirs(fresh / "app/bin");
    vt::make_dirs(fresh / "app/lib/verdanook-desktop/bin");
    if (c.bundle) install(fresh / "app/lib/verdanook-desktop/bin", "verdanook", c.bundle);
    if (c.sibling) install(fresh / "app/bin", "verdanook", c.sibling);
    FakeApp a({}, fresh / "app/bin/verdanook-desktop", fresh / "app/lib/verdanook-desktop");
    // Without a resource directory no bundle candidate exists, so a good bundle is passed over and
    // the sibling wins.
    if (!c.resources) a.set_resources(std::unexpected(std::string("no resources")));
    auto found = resolve(RuntimeKind::SessionCli, a);
    if (!found) {
      EXPECT_EQ("error: " + found.error().message(), c.expected) << c.name;
      continue;
    }
    EXPECT_EQ(found->source == RuntimeSource::Bundle ? "bundle" : "sibling", c.expected) << c.name;
    // The expected directory follows from the expected source, and the path is compared in
    // canonical form.
    const std::string dir = c.expected == "bundle" ? fresh / "app/lib/verdanook-desktop/bin" : fresh / "app/bin";
    EXPECT_EQ(found->path, canonical(dir + "/verdanook")) << c.name;
  }
}

// An unknown executable path ends the search, even with a bundle in place.
TEST_F(RuntimeTest, UnknownExecutable) {
  install(bundle_bin(), "verdanook");
  FakeApp a = app();
  // The executable path fails with ENOENT, so resolve never reaches the bundle installed above.
  a.set_executable(common::os_failure(ENOENT));
  auto found = resolve(RuntimeKind::SessionCli, a);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "required runtime components are unavailable: cannot locate the desktop "
            "executable: " +
                common::os_error_text(ENOENT));
}

TEST_F(RuntimeTest, AllMissing) {
  // Nothing is installed and no override is set, so every kind ends with its own missing text.
  const FakeApp a = app();
  EXPECT_EQ(inspect_json(a),
            R"({"ready":false,"health":{"state":"unknown","detail":"Executables were located but not launched or )"
            R"(health-checked."},"components":[)"
            R"({"label":"Verdanook CLI","available":false,"source":null,"detail":"required runtime components are )"
            R"(unavailable: Verdanook CLI is missing. Set VERDANOOK_CLI to an absolute executable path or install )"
            R"(verdanook beside the app."},)"
            R"({"label":"Zo harness","available":false,"source":null,"detail":"required runtime components are )"
            R"(unavailable: Zo harness is missing. Set VERDANOOK_HARNESS to an absolute executable path or install )"
            R"(verdanook-harness beside the app."},)"
            R"({"label":"guest bridge","available":false,"source":null,"detail":"required runtime components are )"
            R"(unavailable: guest bridge is missing. Set VERDANOOK_GUEST_BRIDGE to an absolute executable path or )"
            R"(install verdanook-guest beside the app."}]})");
  auto paths = require(a);
  ASSERT_FALSE(paths);
  // require returns exactly the CLI's error, since CLI is the first kind it resolves.
  EXPECT_EQ(paths.error(), resolve(RuntimeKind::SessionCli, a).error());
}

// require stops at the first kind that fails; inspect reports each alone.
TEST_F(RuntimeTest, RequireStopsAtTheFirstFailure) {
  // The CLI is found in the bundle and the bridge beside the app, while the harness override names
  // a directory.
  install(bundle_bin(), "verdanook");
  install(app_bin(), "verdanook-guest");
  const FakeApp a = app({{"VERDANOOK_HARNESS", tmp_ / "tools"}});
  auto paths = require(a);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().message(),
            "required runtime components are unavailable: Zo harness from "
            "VERDANOOK_HARNESS: path is not a regular file");
  // Even though require fails on the harness, the report still lists the CLI and the bridge as
  // available.
  EXPECT_EQ(inspect_json(a),
            R"({"ready":false,"health":{"state":"unknown","detail":"Executables were located but not launched or )"
            R"(health-checked."},"components":[)"
            R"({"label":"Verdanook CLI","available":true,"source":"bundle","detail":"Resolved from the )"
            R"(application bundle."},)"
            R"({"label":"Zo harness","available":false,"source":null,"detail":"required runtime components are )"
            R"(unavailable: Zo harness from VERDANOOK_HARNESS: path is not a regular file"},)"
            R"({"label":"guest bridge","available":true,"source":"sibling","detail":"Resolved from the )"
            R"(application directory."}]})");
}

TEST_F(RuntimeTest, AllLocated) {
  install(bundle_bin(), "verdanook");
  install(bundle_bin(), "verdanook-harness");
  // The bridge override is a symlink, so its reported path is the canonical tools/real.
  const FakeApp a = app({{"VERDANOOK_GUEST_BRIDGE", tmp_ / "tools/link"}});
  auto paths = require(a);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(paths->session_cli, canonical(bundle_bin() + "/verdanook"));
  EXPECT_EQ(paths->harness, canonical(bundle_bin() + "/verdanook-harness"));
  EXPECT_EQ(paths->guest_bridge, canonical(tmp_ / "tools/real"));
  // The health report does not change once everything is found.
  EXPECT_EQ(inspect_json(a),
            R"({"ready":true,"health":{"state":"unknown","detail":"Executables were located but not launched or )"
            R"(health-checked."},"components":[)"
            R"({"label":"Verdanook CLI","available":true,"source":"bundle","detail":"Resolved from the )"
            R"(application bundle."},)"
            R"({"label":"Zo harness","available":true,"source":"bundle","detail":"Resolved from the )"
            R"(application bundle."},)"
            R"({"label":"guest bridge","available":true,"source":"environment","detail":"Resolved from an )"
            R"(environment override."}]})");
}

}  // namespace
}  // namespace verdanook::desktop
