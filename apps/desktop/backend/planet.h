// The planet request bridge: one planet_request runs the planet client (an
// interpreter with its script) once, hands it the request as JSON on
// standard input and judges its one JSON answer on standard output.
//
// The client is started as [interpreter, script, "request"] with the app's
// own working directory and environment and a pipe on each standard stream.
// It gets {"method":…,"path":…,"body":…} (compact, body null when absent, no
// line end) and answers one Response {ok, data?, error?: {message}}. Its
// input is written and both outputs are read in one poll loop, so no pipe
// can fill and stall it; its stderr is read and dropped; it is always
// reaped. Nothing is cached and there is no time limit: a request lasts as
// long as its client, unless the client's stdout passes
// kMaxPlanetResponseBytes. Then the answer can only be the too-large failure,
// so it is given at once and the client's process group (it leads one) is
// killed with SIGKILL and the client reaped.
//
// Memory: an answer costs about its own size. Its stdout is kept in one
// buffer, reserved in steps from the answers' budget (planet_budget.h; past
// kSmallPlanetAnswerBytes a request may wait for a slot), so it is never
// copied while it grows. A readable answer is checked where it lies
// (json_scan.h) and its `data` made compact in the same buffer, which then
// becomes the result; nothing is copied and no tree is built. Only an answer
// that fails to read goes through the JSON reader, for its description.
//
// Every failure is DesktopError::planet_request with one of these texts:
//   method or path refused               "invalid planet request"
//   resource directory unavailable       the app handle's description
//   no bundled runtime and no            "The app is missing its bundled planet
//     VERDANOOK_PLANET_CLI                runtime. Install a complete Verdanook app."
//   start, write (EPIPE included),       the OS error text
//     read or wait failing
//   the request cannot be encoded        the JSON writer's description
//   the child's stdin unavailable        "planet client input is unavailable" (never
//                                          here: the pipe exists before the start)
//   stdout not a Response                "invalid planet response: " + the reader's description
//   stdout past kMaxPlanetResponseBytes  "invalid planet response: input too large
//                                          (256 MiB or more) at line 1 column 0"
//   ok, exit 0, data absent or null      "planet response has no data"
//   not ok, or exit not 0 (or a signal)  error.message when error is given, else "planet request failed"
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/error.h"
#include "apps/desktop/backend/planet_budget.h"
#include "common/json_parse.h"
#include "common/spawn.h"

namespace verdanook::desktop {

struct PlanetRequest {
  std::string method;
  std::string path;
  std::string body_json = "null";  // compact JSON of the body; "null" when absent or null
};

// Reads the command's `request` argument: {method, path, body?} with no
// other key and no repeated one, or the array [method, path, body].
common::json::Result<PlanetRequest> read_planet_request(const common::json::Value& v);

struct PlanetClient {
  std::string interpreter;
  std::string script;
};
// Where the planet client is: the app's own runtime in the resource
// directory, VERDANOOK_NODE / VERDANOOK_PLANET_CLI overriding.
std::expected<PlanetClient, DesktopError> resolve_client(const AppHandle& app);

// An answer's `data` (compact JSON, never "null") and its share of the
// budget, which ends when the last copy of `claim` goes: keep it until the
// page has the data.
struct PlanetAnswer {
  std::string data;
  std::shared_ptr<PlanetAnswerBudget::Claim> claim;
};

// Checks the request, runs the client and returns the answer's data, its
// stdout held within `budget` (waiting for it as planet_budget.h says).
// Blocking: runs on a pool thread. Safe from several threads at once; a
// client that closes its input early gives an error, never a SIGPIPE that
// ends the app.
std::expected<PlanetAnswer, DesktopError> execute(const AppHandle& app, const PlanetRequest& request,
                                                  const PlanetAnswerBudget& budget);
// The same for a request on its own (a budget of its own, never waited for).
std::expected<std::string, DesktopError> execute(const AppHandle& app, const PlanetRequest& request);

// Judges a finished client: its whole stdout read as a Response (keys in any
// order, unknown ones ignored, a repeated one refused, whitespace around it
// allowed, nothing after it) before its exit status is looked at. The data
// is returned in `out`'s own buffer.
std::expected<std::string, DesktopError> judge_response(std::string out, const common::ExitStatus& status);

}  // namespace verdanook::desktop
