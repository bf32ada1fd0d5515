// The sandbox control protocol: one request line in, one JSON line out.
//
// Request: the client's bytes up to and including the first line feed, never
// more than 32 bytes in all; valid UTF-8; Unicode white space trimmed at both
// ends; then exactly "start", "stop" or "status" (case matters). Anything else
// gets the error reply. Replies end with a line feed, after which the
// supervisor closes the connection.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/os_error.h"

namespace verdanook::guest::sandbox {

enum class Operation { Start, Stop, Status, Unknown };

// The error reply: 37 bytes of JSON and a line feed.
inline constexpr std::string_view kUnknownOperationReply = "{\"error\":\"Unknown sandbox operation\"}\n";
// The read error of a request that is not UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// The part of `received` that is the request: up to and including the first
// line feed, at most kRequestLimit bytes.
std::string_view request_window(std::string_view received);

// `text` without leading and trailing Unicode White_Space (text must be
// valid UTF-8).
std::string_view trim_white_space(std::string_view text);

// The operation a request window asks for; the read error
// kInvalidUtf8Text when the window is not valid UTF-8.
std::expected<Operation, common::IoError> decode_request(std::string_view window);

// {"diagnostic":"…","running":…} and a line feed; `diagnostic_bytes` is
// decoded lossily (each ill-formed sequence becomes U+FFFD).
std::string status_reply(std::string_view diagnostic_bytes, bool running);

}  // namespace verdanook::guest::sandbox
