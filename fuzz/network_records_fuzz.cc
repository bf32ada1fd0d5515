// The strict record reader must turn any JSON into a route, a lease or an
// error, and whatever it reads must build a table or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "network/policy.h"
#include "network/records.h"

namespace json = verdanook::common::json;
namespace net = verdanook::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  if (auto lease = net::read_lease(*doc)) {
    if (lease->socket_name().size() != net::kSocketNameSize) std::abort();
  } else {
    (void)lease.error().message();
  }
  std::vector<net::ZuziRoute> routes;
  for (const json::Value& item : doc->items()) {
    auto route = net::read_route(item);
    if (!route) break;
    routes.push_back(*route);
  }
  if (auto route = net::read_route(*doc)) routes.push_back(*route);
  const size_t count = routes.size();
  auto table = net::RoutingTable::create(verdanook::common::Uuid::new_v7(), std::move(routes));
  if (table && table->routes().size() != count) std::abort();
  return 0;
}
