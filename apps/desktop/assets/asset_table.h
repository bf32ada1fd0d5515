// The web UI's files, compiled into the executable, and how a request path
// finds one. Both shells serve from this table with the same policy.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace verdanook::desktop {

// The content security policy of every served page. The page reaches the
// backend only through the transport of its shell: the window's message
// handler or, in the loopback test executable, its own origin.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; connect-src 'self'";

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-x.js"
  std::string_view mime;  // Content-Type
  std::span<const unsigned char> bytes;
};

// Every embedded file, sorted by path.
std::span<const Asset> assets();
// The file at exactly `path`, or nullptr.
const Asset* find_asset(std::string_view path);
// What a request for `path` (no query or fragment) is answered with: the
// file itself, else `path` + ".html", else "/index.html".
const Asset& lookup_asset(std::string_view path);

namespace generated {
struct RawAsset {
  const char* path;
  const char* mime;
  const unsigned char* begin;
  const unsigned char* end;
};
extern const RawAsset kRawAssets[];
extern const std::size_t kRawAssetCount;
}  // namespace generated

}  // namespace verdanook::desktop
