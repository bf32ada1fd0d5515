// Strict reading of the routing records from JSON: ZuziRoute and ZuziLease.
//
// A record is an object whose keys may come in any order, or an array of its
// values in declared order (a route's array always has all six values,
// `group` as null when there is none). Unknown, repeated and missing keys
// are refused; so is a float where an integer belongs. A UUID may be written
// in any of the four text forms, in either letter case. Only the shape is
// checked here: RoutingTable::create and the configuration loader judge the
// values (nil UUIDs, epoch 0).
//
// Errors are common::json errors with the position where reading stopped.
// Thread-safe (no shared state).
#pragma once

#include <initializer_list>
#include <string_view>

#include "common/json_read.h"
#include "common/uuid.h"
#include "network/lease.h"
#include "network/policy.h"

namespace verdanook::network {

// UUIDs are read with common::json::read_uuid (any of the four forms).
using common::json::read_uuid;

// Record::read that also refuses keys not in `fields` ("unknown field `x`,
// expected one of ..."), for every record of the network configuration.
common::json::Result<common::json::Record> read_strict_record(const common::json::Value& v, std::string_view name,
                                                              std::initializer_list<std::string_view> fields);

// Keys: sessionId, leaseEpoch, generation.
common::json::Result<ZuziLease> read_lease(const common::json::Value& v);
// Keys: sessionId, ownerId, leaseEpoch, generation, group (optional, may be
// null), active.
common::json::Result<ZuziRoute> read_route(const common::json::Value& v);

}  // namespace verdanook::network
