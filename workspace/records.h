// The Captured record that capture and unpack print: {"digest":…,"snapshot":…}
// as compact JSON without a trailing newline. (ReviewOutput and Receipt are
// written by review and apply.)
#pragma once

#include <string>
#include <string_view>

#include "core/digest.h"

namespace verdanook::workspace {

// `snapshot_json` is the snapshot's compact JSON exactly as stored under
// `digest`, so the record's digest is the SHA-256 of its snapshot value.
std::string captured_record(const core::Digest& digest, std::string_view snapshot_json);

}  // namespace verdanook::workspace
