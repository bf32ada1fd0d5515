// The session record and handoff journal readers must turn any input into a
// value or a JSON error, never a crash, a leak or an escaping exception. The
// first byte picks the reader; a journal that reads is also validated
// against a fixed session, which must never fail in any way but
// InvalidSnapshot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/handoff_transaction.h"
#include "core/session.h"

using verdanook::core::Error;
using verdanook::core::ManagedSession;
using verdanook::core::SessionRecord;
using verdanook::core::TransactionRecord;

namespace {

const ManagedSession& session() {
  static const ManagedSession s = [] {
    auto record = SessionRecord::from_json(
        R"({"schema_version":1,"id":"0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70","origin_host":"h","origin":"/w/p",)"
        R"("baseline":")" +
        std::string(64, 'b') +
        R"(","epoch":1,"phase":{"phase":"active","owner":"h"},)"
        R"("presentation":"terminal"})");
    if (!record) std::abort();
    return ManagedSession{"/s/sessions/0189c8f2-a7d8-4e6b-9f1a-2b3c4d5e6f70", std::move(*record)};
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto record = SessionRecord::from_json(input);
    if (record) {
      // Reading is a pure function of the text.
      if (!(*SessionRecord::from_json(input) == *record)) std::abort();
    } else {
      (void)record.error().message();
    }
    return 0;
  }
  auto journal = TransactionRecord::from_json(input);
  if (!journal) {
    (void)journal.error().message();
    return 0;
  }
  auto valid = verdanook::core::validate_record(*journal, session());
  if (!valid && valid.error().kind() != Error::Kind::InvalidSnapshot) std::abort();
  return 0;
}
