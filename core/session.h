// SessionRecord: the `session.json` that outside programs write for each
// coding session. This module only reads it; there is no writer and no way
// to change a record.
//
// Reading is strict at every level (the record, its phase and a pending
// transfer): every listed key is required and may appear once, unknown keys
// are skipped (their values must still be well-formed JSON), integers have no
// fraction or exponent and stay within their type, unknown variants fail,
// and the input is one object with nothing but whitespace after it. Only the
// object shape is accepted. Every failure is one JSON error carrying the
// reader's message and position; nothing is partly read. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_read.h"
#include "common/uuid.h"
#include "core/digest.h"
#include "core/error.h"

namespace verdanook::core {

// One or more bytes of [A-Za-z0-9._-], case kept. Displayed as its text.
class HostId {
 public:
  HostId() = default;  // empty: a placeholder until a read fills it
  // InvalidHostId ("invalid host identifier \"…\"") for anything else.
  static std::expected<HostId, Error> parse(std::string_view text);
  const std::string& text() const { return text_; }
  bool operator==(const HostId&) const = default;

 private:
  explicit HostId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct PendingTransfer {
  common::Uuid transfer_id;
  HostId source;
  HostId destination;
  uint64_t next_epoch = 0;
  bool operator==(const PendingTransfer&) const = default;
};

struct ActivePhase {
  HostId owner;
  bool operator==(const ActivePhase&) const = default;
};
struct TransferringPhase {
  PendingTransfer transfer;
  bool operator==(const TransferringPhase&) const = default;
};
// The only quiesce purpose is "final_handoff", so it carries no value.
struct QuiescedPhase {
  HostId owner;
  bool operator==(const QuiescedPhase&) const = default;
};
struct ArchivedPhase {
  Digest archive;
  bool operator==(const ArchivedPhase&) const = default;
};
// Variant order matches the "phase" tags: active, transferring, quiesced,
// archived.
using Phase = std::variant<ActivePhase, TransferringPhase, QuiescedPhase, ArchivedPhase>;

enum class PresentationMode : uint8_t { Terminal, SemanticRpc };

struct SessionRecord {
  uint32_t schema_version = 0;  // required, never checked
  common::Uuid id;
  HostId origin_host;
  std::string origin;  // exactly as written
  Digest baseline;
  uint64_t epoch = 0;
  Phase phase;
  PresentationMode presentation = PresentationMode::Terminal;

  bool operator==(const SessionRecord&) const = default;

  // True when the phase is Archived with exactly this archive digest.
  bool archived_as(const Digest& archive) const;

  // The record from the whole text of a session.json, or a JSON error.
  static common::json::Result<SessionRecord> from_json(std::string_view text);
};

}  // namespace verdanook::core
