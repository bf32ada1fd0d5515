// TEMPORARY, test-only: just enough of the blocking pool and the planet
// bridge for the dispatcher's tests to link and run until the real ones
// (blocking_pool.cc, planet.cc) are in this tree. Delete this file then.
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "apps/desktop/backend/blocking_pool.h"
#include "apps/desktop/backend/planet.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/spawn.h"

namespace verdanook::desktop {

namespace json = common::json;

// Keeps the thread of every posted job so the destructor can join them, and the mutex guards the
// list against posts from several threads.
struct BlockingPool::State {
  std::mutex mutex;
  std::list<std::thread> threads;
};

BlockingPool::BlockingPool(std::size_t) : state_(std::make_shared<State>()) {}

// Joining each thread makes destruction wait for every posted job to finish.
BlockingPool::~BlockingPool() {
  for (std::thread& t : state_->threads) t.join();
}

// Each post starts a new thread at once, so posting never waits for earlier jobs and the size
// given to the constructor sets no bound. An escaping std::exception reaches on_abnormal_end as
// its what() text.
void BlockingPool::post(std::function<void()> job, std::function<void(std::string)> on_abnormal_end) {
  std::lock_guard lock(state_->mutex);
  state_->threads.emplace_back([job = std::move(job), on_abnormal_end = std::move(on_abnormal_end)] {
    try {
      job();
    } catch (const std::exception& e) {
      if (on_abnormal_end) on_abnormal_end(e.what());
    }
  });
}

json::Result<PlanetRequest> read_planet_request(const json::Value& v) {
  auto record = json::Record::read(v, "struct Request", {"method", "path", "body"});
  if (!record) return json::fail(record);
  auto method = json::read_field(*record, "method", json::read_string);
  if (!method) return json::fail(method);
  auto path = json::read_field(*record, "path", json::read_string);
  if (!path) return json::fail(path);
  // The body stays the text null unless the key is present, and a body given as JSON null is
  // written back as null too.
  std::string body = "null";
  if (const json::Value* b = record->optional("body")) {
    body.clear();
    json::Writer w(body);
    w.value(*b);
    (void)w.finish();
  }
  return PlanetRequest{std::move(*method), std::move(*path), std::move(body)};
}

// The client runs straight from VERDANOOK_NODE (else node) and VERDANOOK_PLANET_CLI (else an empty
// path). The compact request goes to its stdin, and run_collect gathers its output and exit
// status.
std::expected<std::string, DesktopError> execute(const AppHandle& app, const PlanetRequest& request) {
  common::SpawnOptions options;
  options.argv = {app.env().get("VERDANOOK_NODE").value_or("node"), app.env().get("VERDANOOK_PLANET_CLI").value_or(""),
                  "request"};
  options.stdin_mode = common::StreamMode::Pipe;
  std::string input;
  json::Writer w(input);
  w.begin_object().key("method").string(request.method).key("path").string(request.path).key("body").raw(
      request.body_json).end_object();
  (void)w.finish();
  auto out = common::run_collect(options, input);
  if (!out) return std::unexpected(DesktopError::planet_request(out.error().message()));
  auto doc = json::parse(out->out);
  if (!doc) return std::unexpected(DesktopError::planet_request("invalid planet response: " + doc.error().message()));
  const json::Value* okv = doc->find_last("ok");
  const json::Value* data = doc->find_last("data");
  // Success needs ok true, a successful exit status and data that is present and not null. Every
  // other case gives the one fixed message.
  if (okv && okv->boolean() && out->status.success() && data && data->type() != json::Type::Null) {
    std::string result;
    json::Writer r(result);
    r.value(*data);
    (void)r.finish();
    return result;
  }
  return std::unexpected(DesktopError::planet_request("planet request failed"));
}

}  // namespace verdanook::desktop
