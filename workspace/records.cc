/*
 * Builds the Captured record by joining the digest's hex with the stored snapshot JSON verbatim,
 * so the snapshot is never re-serialized.
 */
#include "workspace/records.h"

namespace verdanook::workspace {

std::string captured_record(const core::Digest& digest, std::string_view snapshot_json) {
  std::string out;
  out.reserve(snapshot_json.size() + 100);
  out += R"({"digest":")";
  out += digest.to_hex();
  out += R"(","snapshot":)";
  out += snapshot_json;
  out += '}';
  return out;
}

}  // namespace verdanook::workspace
