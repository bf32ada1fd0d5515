/*
 * Turns the repository's session records into summaries for the page and writes the bootstrap
 * answer as one compact JSON object. summarize maps each phase alternative to a SessionPhase with
 * its owner and destination, then derives the location. write_summary emits the fields in a fixed
 * order. bootstrap resolves the state root, opens and lists the repository, writes one summary per
 * session, and splices in the runtime report.
 */
#include "apps/desktop/backend/bootstrap.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include "apps/desktop/backend/runtime.h"
#include "common/utf8.h"
#include "core/repository.h"

namespace verdanook::desktop {

namespace {

std::string_view phase_text(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::Active: return "active";
    case SessionPhase::Transferring: return "transferring";
    case SessionPhase::Quiesced: return "quiesced";
    case SessionPhase::Archived: return "archived";
  }
  // Reached only for a value outside the named enumerators; such a value is written as archived.
  return "archived";
}

std::string_view location_text(SessionLocation location) {
  switch (location) {
    case SessionLocation::Local: return "local";
    case SessionLocation::Remote: return "remote";
    case SessionLocation::None: return "none";
  }
  return "none";
}

void optional_string(common::json::Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

}  // namespace

SessionSummary summarize(const core::SessionRecord& record) {
  SessionSummary s;
  s.id = record.id.canonical();
  s.origin = common::lossy_utf8(record.origin);
  s.origin_host = record.origin_host.text();
  s.epoch = record.epoch;
  std::visit(
      [&s](const auto& phase) {
        using P = std::decay_t<decltype(phase)>;
        // The if constexpr chain is resolved per alternative at compile time. Any phase type not
        // named here falls into the last branch, which leaves owner and destination empty.
        if constexpr (std::is_same_v<P, core::ActivePhase>) {
          s.phase = SessionPhase::Active;
          s.owner = phase.owner.text();
        } else if constexpr (std::is_same_v<P, core::TransferringPhase>) {
          s.phase = SessionPhase::Transferring;
          // For a transfer, the owner shown is the source host, so the location below compares the
          // source with the origin host.
          s.owner = phase.transfer.source.text();
          s.destination = phase.transfer.destination.text();
        } else if constexpr (std::is_same_v<P, core::QuiescedPhase>) {
          s.phase = SessionPhase::Quiesced;
          s.owner = phase.owner.text();
        } else {
          s.phase = SessionPhase::Archived;
        }
      },
      record.phase);
  if (s.phase == SessionPhase::Archived) {
    s.location = SessionLocation::None;
  } else {
    // Each non-archived branch above sets owner, so dereferencing it is valid here. The comparison
    // is exact string equality: owner "MAC-a" against origin host "mac-a" is Remote.
    s.location = *s.owner == s.origin_host ? SessionLocation::Local : SessionLocation::Remote;
  }
  return s;
}

void write_summary(common::json::Writer& w, const SessionSummary& s) {
  w.begin_object()
      .key("id")
      .string(s.id)
      .key("origin")
      .string(s.origin)
      .key("originHost")
      .string(s.origin_host)
      .key("epoch")
      .unsigned_integer(s.epoch)
      .key("phase")
      .string(phase_text(s.phase))
      .key("location")
      .string(location_text(s.location))
      .key("owner");
  optional_string(w, s.owner);
  w.key("destination");
  optional_string(w, s.destination);
  w.key("runtimeHealth").string("unknown").end_object();
}

std::expected<std::string, DesktopError> bootstrap(const AppHandle& app) {
  auto root = state_root(app.env());
  if (!root) return std::unexpected(std::move(root.error()));
  // Opening runs the handoff recovery here, on the main thread, with lock
  // waits that have no time limit: kept so by design (see the header).
  auto repository = core::SessionRepository::open(std::move(*root));
  if (!repository) return std::unexpected(DesktopError::session_state(repository.error().message()));
  auto sessions = repository->list();
  if (!sessions) return std::unexpected(DesktopError::session_state(sessions.error().message()));

  std::string out;
  common::json::Writer w(out);
  w.begin_object().key("sessions").begin_array();
  for (const core::ManagedSession& session : *sessions) write_summary(w, summarize(session.record));
  // raw inserts inspect_json's text without checking or escaping it, so that text has to be one
  // complete JSON value already.
  w.end_array().key("runtime").raw(inspect_json(app)).end_object();
  if (auto written = w.finish(); !written) {
    // Every text above is UTF-8 by construction; this cannot happen.
    return std::unexpected(DesktopError::session_state(written.error().message()));
  }
  return out;
}

}  // namespace verdanook::desktop
