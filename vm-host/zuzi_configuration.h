// The moon configuration: the one JSON file verdanook-vz runs a moon from.
//
// Keys, decoded in this order (the first key in this order that is missing,
// null where required, or of the wrong type is the one reported, whatever
// order the file uses):
//   kernel       string   required  absolute path of the kernel image
//   initramfs    string   required  absolute path of the initial RAM disk
//   commandLine  string   required  kernel command line
//   cpus         integer  required  virtual CPUs (signed 64 bits)
//   memoryMiB    integer  required  guest memory in MiB (unsigned 64 bits)
//   dataDisk     string   optional  absolute path of the session data disk
//   controlSocket string  optional  host control socket
//   egressSocket string   optional  host egress socket
//   rosetta      boolean  required  attach the x86 translation share
//   network      object   optional  {socket, mac, address}, all required strings
// An optional key holding null is unset. Unknown keys are ignored at both
// levels; a key given twice is refused. Integers must be written as
// integers within their type (2.5, 1e2, -1 for memoryMiB and 2^64 are all
// refused). Texts are kept exactly as written; nothing has a default.
//
// validate() checks, in order, and stops at the first failure: the CPU
// count and memory size against vzl's bounds, the artifacts (kernel,
// initramfs, then dataDisk when set: absolute, then the item itself, not
// following a last-component link, must be a regular file), then the
// network attachment. A path holding a zero byte is refused with its
// path's message before anything looks at the file system, since the
// system call would see a shorter path than the one named. controlSocket
// and egressSocket are checked where their bridges are made. validate()
// opens and creates nothing and gives the same answer every time.
//
// Pure functions and plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_parse.h"
#include "vm-host/zuzi_error.h"

namespace verdanook::vm_host {

struct ZuziNetwork {
  std::string socket;   // the link socket the network daemon serves
  std::string mac;      // the network device's MAC address, as text
  std::string address;  // the moon's IPv6 address, as text

  // The socket path fits a Unix address, the MAC parses, and the address
  // is an IPv6 address in the moon prefix; else "Invalid moon network
  // attachment".
  std::expected<void, ZuziError> validate() const;
};

struct ZuziConfiguration {
  std::string kernel;
  std::string initramfs;
  std::string command_line;
  int64_t cpus = 0;
  uint64_t memory_mib = 0;
  std::optional<std::string> data_disk;
  std::optional<std::string> control_socket;
  std::optional<std::string> egress_socket;
  bool rosetta = false;
  std::optional<ZuziNetwork> network;

  // The configuration in `json`, or the JSON decoder's error.
  static common::json::Result<ZuziConfiguration> decode(std::string_view json);

  std::expected<void, HostError> validate() const;

  // What the kernel receives: command_line as configured, and with a network
  // " verdanook.address=" and the address appended, nothing else.
  std::string kernel_command_line() const;
};

// validate()'s messages.
inline constexpr std::string_view kCpuCountOutOfRange = "CPU count is outside the supported range";
inline constexpr std::string_view kMemorySizeOutOfRange = "Memory size is outside the supported range";
inline constexpr std::string_view kArtifactNotAbsolute = "Zuzi artifact paths must be absolute";
inline constexpr std::string_view kArtifactNotRegular = "Zuzi artifact must be a regular file: ";  // + path
inline constexpr std::string_view kInvalidNetwork = "Invalid moon network attachment";

}  // namespace verdanook::vm_host
