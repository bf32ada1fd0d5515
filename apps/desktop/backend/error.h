// The desktop backend's one failure type and the record in which a failure
// reaches the page.
//
// Thirteen kinds, each with a stable code and one message template. The
// semantic-worker registry reports its failures with the same kinds and
// texts, including the ones that speak of a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace verdanook::desktop {

class DesktopError {
 public:
  enum class Kind {
    PlanetRequest,
    InvalidInput,
    StateDirectory,
    SessionState,
    RuntimeUnavailable,
    TerminalSetup,
    SessionAlreadyOpen,
    TerminalNotFound,
    TerminalStopped,
    TerminalAckUnexpected,
    TerminalAckMismatch,
    TerminalAckQueueFull,
    TerminalRegistry,
  };

  static DesktopError planet_request(std::string text) { return {Kind::PlanetRequest, std::move(text)}; }
  static DesktopError invalid_input(std::string field, std::string complaint) {
    return {Kind::InvalidInput, std::move(field), std::move(complaint)};
  }
  static DesktopError state_directory(std::string text) { return {Kind::StateDirectory, std::move(text)}; }
  // `message` is the core error's message().
  static DesktopError session_state(std::string message) { return {Kind::SessionState, std::move(message)}; }
  static DesktopError runtime_unavailable(std::string text) { return {Kind::RuntimeUnavailable, std::move(text)}; }
  static DesktopError terminal_setup(std::string text) { return {Kind::TerminalSetup, std::move(text)}; }
  // `session_id` in canonical (hyphenated lower-case) form.
  static DesktopError session_already_open(std::string session_id) {
    return {Kind::SessionAlreadyOpen, std::move(session_id)};
  }
  static DesktopError terminal_not_found() { return {Kind::TerminalNotFound}; }
  static DesktopError terminal_stopped() { return {Kind::TerminalStopped}; }
  static DesktopError terminal_ack_unexpected(uint64_t sequence) { return {Kind::TerminalAckUnexpected, sequence}; }
  static DesktopError terminal_ack_mismatch(uint64_t acknowledged, uint64_t pending) {
    return {Kind::TerminalAckMismatch, acknowledged, pending};
  }
  static DesktopError terminal_ack_queue_full() { return {Kind::TerminalAckQueueFull}; }
  static DesktopError terminal_registry() { return {Kind::TerminalRegistry}; }

  Kind kind() const { return kind_; }
  // The stable code, e.g. "planet_request".
  std::string_view code() const;
  // The full display text, template filled.
  std::string message() const;
  // The page's record: {"code":…,"message":…}, compact, in that key order.
  std::string command_error_json() const;

  bool operator==(const DesktopError&) const = default;

 private:
  DesktopError(Kind kind, std::string a = {}, std::string b = {}) : kind_(kind), a_(std::move(a)), b_(std::move(b)) {}
  DesktopError(Kind kind, uint64_t n, uint64_t m = 0) : kind_(kind), n_(n), m_(m) {}

  Kind kind_;
  std::string a_, b_;  // text slots
  uint64_t n_ = 0, m_ = 0;  // sequence slots
};

}  // namespace verdanook::desktop
