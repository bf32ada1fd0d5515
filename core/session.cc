/*
 * Parses a session record from JSON text into a SessionRecord and checks host ids. from_json
 * parses the text and passes the document to read_record, which reads each named field in a fixed
 * order and returns the first failure it meets. Nested values go through read_phase, an internally
 * tagged enum chosen by its "phase" field, and read_transfer. Host ids go through read_host_id,
 * which applies HostId::parse's byte rules. Constant tables map the JSON names of phases, quiesce
 * purposes and presentation modes to their enums.
 */
#include "core/session.h"

#include <array>
#include <utility>

namespace verdanook::core {

namespace json = common::json;

namespace {

using json::fail;

// Only ASCII letters, digits, '.', '_' and '-' are allowed. The byte is taken unsigned, so any
// non-ASCII byte falls outside every range and is refused.
bool host_id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// A JSON string that is not a valid host id becomes a JSON error placed at the end of the value,
// carrying HostId::parse's message.
json::Result<HostId> read_host_id(const json::Value& v) {
  auto text = json::read_string(v);
  if (!text) return fail(text);
  auto id = HostId::parse(*text);
  if (!id) return std::unexpected(json::error_at(v.end(), id.error().message()));
  return std::move(*id);
}

using common::json::read_field;
using common::json::read_uuid;

// Used only to pick the variant; each case then reads its own fields from the same object.
enum class PhaseTag { Active, Transferring, Quiesced, Archived };
// Quiescing has one purpose; the record names it all the same.
enum class QuiescePurpose { FinalHandoff };

// The JSON name each phase tag takes; read_tag returns only these values.
constexpr std::array<json::Variant<PhaseTag>, 4> kPhases{{{"active", PhaseTag::Active},
                                                          {"transferring", PhaseTag::Transferring},
                                                          {"quiesced", PhaseTag::Quiesced},
                                                          {"archived", PhaseTag::Archived}}};
constexpr std::array<json::Variant<QuiescePurpose>, 1> kPurposes{{{"final_handoff", QuiescePurpose::FinalHandoff}}};
constexpr std::array<json::Variant<PresentationMode>, 2> kPresentations{
    {{"terminal", PresentationMode::Terminal}, {"semantic_rpc", PresentationMode::SemanticRpc}}};

json::Result<PendingTransfer> read_transfer(const json::Value& v) {
  // Fields are read one after another and the first failure is returned, so an error names the
  // earliest bad field in this order.
  auto record =
      json::Record::read(v, "struct PendingTransfer", {"transfer_id", "source", "destination", "next_epoch"}, false);
  if (!record) return fail(record);
  PendingTransfer t;
  auto id = read_field(*record, "transfer_id", read_uuid);
  if (!id) return fail(id);
  t.transfer_id = *id;
  auto source = read_field(*record, "source", read_host_id);
  if (!source) return fail(source);
  t.source = std::move(*source);
  auto destination = read_field(*record, "destination", read_host_id);
  if (!destination) return fail(destination);
  t.destination = std::move(*destination);
  auto next = read_field(*record, "next_epoch", json::read_u64);
  if (!next) return fail(next);
  t.next_epoch = *next;
  return t;
}

json::Result<Phase> read_phase(const json::Value& v) {
  auto tag = json::read_tag(v, "phase", kPhases, "internally tagged enum Phase");
  if (!tag) return fail(tag);
  switch (*tag) {
    case PhaseTag::Active: {
      auto record = json::Record::read(v, "struct variant Phase::Active", {"owner"}, false);
      if (!record) return fail(record);
      auto owner = read_field(*record, "owner", read_host_id);
      if (!owner) return fail(owner);
      return ActivePhase{std::move(*owner)};
    }
    case PhaseTag::Transferring: {
      auto record = json::Record::read(v, "struct variant Phase::Transferring", {"transfer"}, false);
      if (!record) return fail(record);
      auto transfer = read_field(*record, "transfer", read_transfer);
      if (!transfer) return fail(transfer);
      return TransferringPhase{std::move(*transfer)};
    }
    case PhaseTag::Quiesced: {
      auto record = json::Record::read(v, "struct variant Phase::Quiesced", {"owner", "purpose"}, false);
      if (!record) return fail(record);
      auto owner = read_field(*record, "owner", read_host_id);
      if (!owner) return fail(owner);
      // The purpose is still read, so a wrong or missing value fails the record, but QuiescedPhase
      // keeps only the owner because FinalHandoff is the only purpose.
      auto purpose = read_field(*record, "purpose", [](const json::Value& p) {
        return json::read_variant(p, kPurposes, "enum QuiescePurpose");
      });
      if (!purpose) return fail(purpose);
      return QuiescedPhase{std::move(*owner)};
    }
    case PhaseTag::Archived: {
      auto record = json::Record::read(v, "struct variant Phase::Archived", {"archive"}, false);
      if (!record) return fail(record);
      auto archive = read_field(*record, "archive", read_digest);
      if (!archive) return fail(archive);
      return ArchivedPhase{*archive};
    }
  }
  std::unreachable();  // read_tag returns only the table's values
}

json::Result<SessionRecord> read_record(const json::Value& v) {
  auto record = json::Record::read(
      v, "struct SessionRecord",
      {"schema_version", "id", "origin_host", "origin", "baseline", "epoch", "phase", "presentation"}, false);
  if (!record) return fail(record);
  SessionRecord r;
  // The fields are read in the order they are listed. A record with several bad fields reports
  // only the first one reached.
  auto version = read_field(*record, "schema_version", json::read_u32);
  if (!version) return fail(version);
  r.schema_version = *version;
  auto id = read_field(*record, "id", read_uuid);
  if (!id) return fail(id);
  r.id = *id;
  auto host = read_field(*record, "origin_host", read_host_id);
  if (!host) return fail(host);
  r.origin_host = std::move(*host);
  auto origin = read_field(*record, "origin", json::read_string);
  if (!origin) return fail(origin);
  r.origin = std::move(*origin);
  auto baseline = read_field(*record, "baseline", read_digest);
  if (!baseline) return fail(baseline);
  r.baseline = *baseline;
  auto epoch = read_field(*record, "epoch", json::read_u64);
  if (!epoch) return fail(epoch);
  r.epoch = *epoch;
  auto phase = read_field(*record, "phase", read_phase);
  if (!phase) return fail(phase);
  r.phase = std::move(*phase);
  auto presentation = read_field(*record, "presentation", [](const json::Value& p) {
    return json::read_variant(p, kPresentations, "enum PresentationMode");
  });
  if (!presentation) return fail(presentation);
  r.presentation = *presentation;
  return r;
}

}  // namespace

// Empty text and any disallowed byte both give invalid_host_id with the whole text. For example,
// "box_2" parses, while "box:2" fails at the colon.
std::expected<HostId, Error> HostId::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(Error::invalid_host_id(std::string(text)));
  for (unsigned char c : text) {
    if (!host_id_byte(c)) return std::unexpected(Error::invalid_host_id(std::string(text)));
  }
  return HostId(std::string(text));
}

// True only for an archived record whose archive digest equals the argument; every other phase
// gives false.
bool SessionRecord::archived_as(const Digest& archive) const {
  const auto* archived = std::get_if<ArchivedPhase>(&phase);
  return archived != nullptr && archived->archive == archive;
}

// Errors from parsing the text and from reading the fields both come back as the JSON result's
// error.
json::Result<SessionRecord> SessionRecord::from_json(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return fail(document);
  return read_record(*document);
}

}  // namespace verdanook::core
