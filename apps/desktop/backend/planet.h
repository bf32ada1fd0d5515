// The planet request bridge: one planet_request runs the planet client (an
// interpreter with its script) once, hands it the request as JSON on
// standard input and judges its one JSON answer on standard output.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/error.h"
#include "common/json_parse.h"

namespace verdanook::desktop {

struct PlanetRequest {
  std::string method;
  std::string path;
  std::string body_json;  // compact JSON of the body; "null" when absent or null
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

// Checks the request, runs the client and returns the answer's `data`
// (compact JSON, never "null"). Blocking: runs on a pool thread.
std::expected<std::string, DesktopError> execute(const AppHandle& app, const PlanetRequest& request);

}  // namespace verdanook::desktop
