#include "apps/desktop/backend/planet.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/fs_sys.h"
#include "common/json_read.h"
#include "common/json_scan.h"
#include "common/json_write.h"
#include "common/path_components.h"

namespace verdanook::desktop {
namespace {

namespace json = common::json;

constexpr std::string_view kNodeOverride = "VERDANOOK_NODE";
constexpr std::string_view kCliOverride = "VERDANOOK_PLANET_CLI";
constexpr std::string_view kBundledNode = "runtime/bin/node";
constexpr std::string_view kBundledCli = "runtime/packages/verdanook-planet/src/cli.ts";
// Without the bundled runtime the interpreter is looked up along PATH.
constexpr std::string_view kPathNode = "node";

constexpr std::string_view kInvalidRequest = "invalid planet request";
constexpr std::string_view kMissingRuntime =
    "The app is missing its bundled planet runtime. Install a complete Verdanook app.";
constexpr std::string_view kInvalidResponse = "invalid planet response: ";
constexpr std::string_view kNoData = "planet response has no data";
constexpr std::string_view kRequestFailed = "planet request failed";

std::unexpected<DesktopError> failed(std::string_view text) {
  return std::unexpected(DesktopError::planet_request(std::string(text)));
}

// The page may send any path of the planet service, but nothing that could
// leave it (another host via "//") or break a line- or NUL-based reader on
// the way.
bool passes_checks(const PlanetRequest& request) {
  if (request.method != "GET" && request.method != "POST") return false;
  const std::string_view path = request.path;
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return false;
  return path.find_first_of(std::string_view("\0\n\r\\", 4)) == std::string_view::npos;
}

// A regular file, a symbolic link counting by its target.
bool regular_file(const std::string& path) {
  struct stat st;
  return !common::has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Response {
  bool ok = false;
  const json::Value* data = nullptr;           // nullptr when absent or null
  std::optional<std::string> error_message;    // set when `error` is given and not null
};

// The answer's own objects refuse any repeated key, an ignored one too: a
// client that repeats itself has not given one clear answer.
json::Result<void> refuse_repeated_keys(const json::Value& object) {
  std::unordered_set<std::string_view> seen;
  for (const json::Member& member : object.members()) {
    if (!seen.insert(member.key()).second) {
      return std::unexpected(json::error_at(member.key_end(), "duplicate field `" + std::string(member.key()) + "`"));
    }
  }
  return {};
}

json::Result<std::string> read_error_message(const json::Value& v) {
  if (auto once = refuse_repeated_keys(v); !once) return json::fail(once);
  auto record = json::Record::read(v, "struct ResponseError", {"message"}, /*allow_array=*/false);
  if (!record) return json::fail(record);
  return json::read_field(*record, "message", json::read_string);
}

// Keys in any order, unknown ones ignored, a repeated one refused.
json::Result<Response> read_response(const json::Value& v) {
  if (v.type() != json::Type::Object) return std::unexpected(json::invalid_type(v, "struct Response"));
  if (auto once = refuse_repeated_keys(v); !once) return json::fail(once);
  Response response;
  bool has_ok = false;
  for (const json::Member& member : v.members()) {
    const json::Value& value = member.value();
    if (member.key() == "ok") {
      auto ok = json::read_bool(value);
      if (!ok) return json::fail(ok);
      response.ok = *ok;
      has_ok = true;
    } else if (member.key() == "data") {
      response.data = value.type() == json::Type::Null ? nullptr : &value;
    } else if (member.key() == "error" && value.type() != json::Type::Null) {
      auto message = read_error_message(value);
      if (!message) return json::fail(message);
      response.error_message = std::move(*message);
    }
  }
  if (!has_ok) return std::unexpected(json::error_at(v.end(), "missing field `ok`"));
  return response;
}

// {"method":…,"path":…,"body":…}, compact, no line end.
json::Result<std::string> encode_request(const PlanetRequest& request) {
  std::string line;
  json::Writer w(line);
  w.begin_object().key("method").string(request.method).key("path").string(request.path);
  w.key("body").raw(request.body_json.empty() ? std::string_view("null") : std::string_view(request.body_json));
  w.end_object();
  if (auto done = w.finish(); !done) return std::unexpected(std::move(done.error()));
  return line;
}

}  // namespace

json::Result<PlanetRequest> read_planet_request(const json::Value& v) {
  auto record = json::Record::read(v, "struct Request", {"method", "path", "body"}, /*allow_array=*/true,
                                   json::UnknownFields::refuse);
  if (!record) return json::fail(record);
  PlanetRequest request;
  auto method = json::read_field(*record, "method", json::read_string);
  if (!method) return json::fail(method);
  request.method = std::move(*method);
  auto path = json::read_field(*record, "path", json::read_string);
  if (!path) return json::fail(path);
  request.path = std::move(*path);
  if (const json::Value* body = record->optional("body")) {
    request.body_json.clear();
    json::Writer w(request.body_json);
    w.value(*body);
    if (auto done = w.finish(); !done) return std::unexpected(std::move(done.error()));
  }
  return request;
}

std::expected<PlanetClient, DesktopError> resolve_client(const AppHandle& app) {
  auto resources = app.resource_dir();
  if (!resources) return failed(resources.error());
  const std::optional<std::string> node_override = app.env().get(kNodeOverride);
  const std::optional<std::string> cli_override = app.env().get(kCliOverride);
  std::string bundled_node = common::join_path(*resources, kBundledNode);
  std::string bundled_cli = common::join_path(*resources, kBundledCli);
  if (regular_file(bundled_node) && regular_file(bundled_cli)) {
    return PlanetClient{node_override.value_or(std::move(bundled_node)), cli_override.value_or(std::move(bundled_cli))};
  }
  if (cli_override) return PlanetClient{node_override.value_or(std::string(kPathNode)), *cli_override};
  return failed(kMissingRuntime);
}

namespace {

// The planet client writes strings as JavaScript holds them, lone
// surrogates included: one such character must not cost the whole answer.
constexpr json::LoneSurrogates kLoneSurrogates = json::LoneSurrogates::kReplace;

// The reader's judgement, with its descriptions of every fault. It builds a
// tree and copies the data out of it, so it serves only answers that the
// check in place does not settle.
std::expected<std::string, DesktopError> judge_read(std::string_view out, const common::ExitStatus& status) {
  auto document = json::parse(out, kLoneSurrogates);
  if (!document) return failed(std::string(kInvalidResponse) + document.error().message());
  auto response = read_response(*document);
  if (!response) return failed(std::string(kInvalidResponse) + response.error().message());
  if (response->ok && status.success()) {
    if (response->data == nullptr) return failed(kNoData);
    std::string data;
    json::Writer w(data);
    w.value(*response->data);
    if (auto done = w.finish(); !done) return failed(done.error().message());
    return data;
  }
  if (response->error_message) return failed(*response->error_message);
  return failed(kRequestFailed);
}

// The answer's members as scan() found them; nullopt for a fault of the
// reader's (a repeated key, `ok` missing or not a boolean, an unreadable
// `error`), whose description only judge_read gives.
struct Members {
  bool ok = false;
  std::string_view data;  // empty when absent or null
  std::optional<std::string> error_message;
};

std::optional<Members> find_members(std::string_view out) {
  std::optional<std::string_view> ok, data, error;
  // Keys only as hashes, so an answer of many keys costs little: equal
  // hashes (a repeat, or by chance) leave it to the reader.
  std::vector<size_t> keys;
  bool repeated = false;
  const auto root = json::scan(
      out,
      [&](const json::RawMember& m) {
        std::string decoded;
        std::string_view key = m.key;
        if (key.find('\\') != std::string_view::npos) key = decoded = json::unescape(key);
        keys.push_back(std::hash<std::string_view>{}(key));
        std::optional<std::string_view>* slot = key == "ok"      ? &ok
                                                : key == "data"  ? &data
                                                : key == "error" ? &error
                                                                 : nullptr;
        if (slot == nullptr) return;
        if (*slot) repeated = true;
        *slot = m.value;
      },
      kLoneSurrogates);
  if (!root || !root->starts_with('{') || repeated || !ok || (*ok != "true" && *ok != "false")) return std::nullopt;
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return std::nullopt;
  Members members;
  members.ok = *ok == "true";
  if (data && *data != "null") members.data = *data;
  if (error && *error != "null") {
    // Small as a rule; read apart, where only its message counts.
    auto document = json::parse(*error, kLoneSurrogates);
    if (!document) return std::nullopt;
    auto message = read_error_message(*document);
    if (!message) return std::nullopt;
    members.error_message = std::move(*message);
  }
  return members;
}

}  // namespace

std::expected<std::string, DesktopError> judge_response(std::string out, const common::ExitStatus& status) {
  const std::optional<Members> members = find_members(out);
  if (!members) return judge_read(out, status);
  if (members->ok && status.success()) {
    if (members->data.empty()) return failed(kNoData);
    // The data made compact where it lies, then moved to the buffer's start:
    // the buffer becomes the result.
    const size_t at = static_cast<size_t>(members->data.data() - out.data());
    const size_t size = json::compact_in_place(out.data() + at, members->data.size());
    out.resize(at + size);
    out.erase(0, at);
    return out;
  }
  if (members->error_message) return failed(*members->error_message);
  return failed(kRequestFailed);
}

std::expected<PlanetAnswer, DesktopError> execute(const AppHandle& app, const PlanetRequest& request,
                                                  const PlanetAnswerBudget& budget) {
  if (!passes_checks(request)) return failed(kInvalidRequest);
  auto client = resolve_client(app);
  if (!client) return std::unexpected(std::move(client.error()));
  auto line = encode_request(request);
  if (!line) return failed(line.error().message());

  common::SpawnOptions options;
  options.argv = {std::move(client->interpreter), std::move(client->script), "request"};
  options.stdin_mode = common::StreamMode::Pipe;
  // Its own group, so that an answer past the limit ends the client with
  // whatever it started: waiting for its end would only delay the same failure.
  options.new_process_group = true;
  // A client must not outlive an app that was killed outright.
  options.die_with_parent = true;
  std::shared_ptr<PlanetAnswerBudget::Claim> claim = budget.claim();
  common::CollectLimits limits{.max_out = kMaxPlanetResponseBytes, .max_err = 0, .end_past_max_out = true};
  limits.grant_out = [&](size_t wanted) { return claim->grant(wanted); };
  auto ran = common::run_collect(std::move(options), *line, std::move(limits));
  if (!ran) return failed(ran.error().message());
  if (ran->input_error) return failed(ran->input_error->message());
  if (ran->out_overflow) {
    return failed(std::string(kInvalidResponse) +
                  json::error_at({1, 0}, "input too large (256 MiB or more)").message());
  }
  auto data = judge_response(std::move(ran->out), ran->status);
  if (!data) return std::unexpected(std::move(data.error()));
  return PlanetAnswer{std::move(*data), std::move(claim)};
}

std::expected<std::string, DesktopError> execute(const AppHandle& app, const PlanetRequest& request) {
  const PlanetAnswerBudget alone(1);
  auto answer = execute(app, request, alone);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->data);
}

}  // namespace verdanook::desktop
