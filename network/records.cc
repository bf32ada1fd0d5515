/*
 * Reads lease and route records from parsed JSON. read_strict_record first rejects any key not in
 * the record's list, then defers to Record::read for the object or array form, duplicate and
 * missing keys. Each reader then takes its fields in a fixed order, returning the first failure
 * through fail. Only the shape and JSON types are checked; nil or zero values pass through to
 * RoutingTable::create.
 */
#include "network/records.h"

#include <algorithm>
#include <span>
#include <string>

namespace verdanook::network {
namespace json = common::json;
namespace {

using json::fail;

json::Result<uint64_t> read_epoch(const json::Record& record) {
  return json::read_field(record, "leaseEpoch", json::read_u64);
}

json::Result<common::Uuid> read_uuid_field(const json::Record& record, std::string_view field) {
  return json::read_field(record, field, json::read_uuid);
}

}  // namespace

json::Result<json::Record> read_strict_record(const json::Value& v, std::string_view name,
                                              std::initializer_list<std::string_view> fields) {
  // The unknown-key scan runs before Record::read, so a record with both an unknown key and a
  // missing or duplicate key reports the unknown key.
  for (const json::Member& member : v.members()) {
    if (std::find(fields.begin(), fields.end(), member.key()) == fields.end()) {
      return std::unexpected(json::unknown_field(member, std::span(fields.begin(), fields.size())));
    }
  }
  // allow_array lets the record be written as an array of values in the order of `fields`.
  return json::Record::read(v, name, fields, /*allow_array=*/true);
}

json::Result<ZuziLease> read_lease(const json::Value& v) {
  auto record = read_strict_record(v, "struct ZuziLease", {"sessionId", "leaseEpoch", "generation"});
  if (!record) return fail(record);
  // Fields are read in declared order, so when several are bad the error names the first one in
  // that order.
  auto session = read_uuid_field(*record, "sessionId");
  if (!session) return fail(session);
  auto epoch = read_epoch(*record);
  if (!epoch) return fail(epoch);
  auto generation = read_uuid_field(*record, "generation");
  if (!generation) return fail(generation);
  return ZuziLease{*session, *epoch, *generation};
}

json::Result<ZuziRoute> read_route(const json::Value& v) {
  auto record = read_strict_record(v, "struct ZuziRoute",
                                   {"sessionId", "ownerId", "leaseEpoch", "generation", "group", "active"});
  if (!record) return fail(record);
  auto session = read_uuid_field(*record, "sessionId");
  if (!session) return fail(session);
  auto owner = read_uuid_field(*record, "ownerId");
  if (!owner) return fail(owner);
  auto epoch = read_epoch(*record);
  if (!epoch) return fail(epoch);
  auto generation = read_uuid_field(*record, "generation");
  if (!generation) return fail(generation);
  // An absent group and a null one both mean none.
  std::optional<common::Uuid> group;
  if (const json::Value* g = record->optional("group"); g != nullptr && g->type() != json::Type::Null) {
    auto id = read_uuid(*g);
    if (!id) return fail(id);
    group = *id;
  }
  // required fails when the key is missing; the result holds a pointer to the value, which
  // read_bool then takes by dereference.
  auto active_value = record->required("active");
  if (!active_value) return fail(active_value);
  auto active = json::read_bool(**active_value);
  if (!active) return fail(active);
  return ZuziRoute{*session, *owner, *epoch, *generation, group, *active};
}

}  // namespace verdanook::network
