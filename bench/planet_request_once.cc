// One whole planet request through the desktop backend's bridge, for
// bench/run_planet.sh to time against a bare start of the same client:
//
//   verdanook-planet-request-once REQUEST.json
//
// REQUEST.json holds the command's `request` argument. The client is
// located as the app locates it (VERDANOOK_NODE / VERDANOOK_PLANET_CLI, or
// the bundled runtime beside this program). Prints the answer's data, or the
// failure on stderr with status 1.
#include <cstdio>
#include <string>

#include "apps/desktop/backend/app.h"
#include "apps/desktop/backend/planet.h"
#include "common/file_read.h"
#include "common/json_parse.h"

namespace {

class BenchApp final : public verdanook::desktop::AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: verdanook-planet-request-once REQUEST.json\n");
    return 2;
  }
  auto text = verdanook::common::read_regular_file(argv[1], 64 << 20);
  if (!text) {
    std::fprintf(stderr, "cannot read %s: %s\n", argv[1], text.error().message().c_str());
    return 2;
  }
  auto document = verdanook::common::json::parse(*text);
  if (!document) {
    std::fprintf(stderr, "%s\n", document.error().message().c_str());
    return 2;
  }
  auto request = verdanook::desktop::read_planet_request(*document);
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().message().c_str());
    return 2;
  }
  BenchApp app;
  auto data = verdanook::desktop::execute(app, *request);
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", data->c_str());
  return 0;
}
