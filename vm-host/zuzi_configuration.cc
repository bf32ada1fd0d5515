/*
 * Decodes the moon configuration from JSON text and checks it before a machine is built from it.
 * decode() parses the text, reads the top-level record with its fixed key list, then reads each
 * key in a fixed order and returns the first fault; the helpers rewrite the reader's error so that
 * it names the key, with a "network." prefix inside the nested object. validate() checks the CPU
 * and memory bounds, then the artifact files through lstat, then the network attachment through
 * ZuziNetwork::validate(). kernel_command_line() builds the text handed to the kernel.
 */
#include "vm-host/zuzi_configuration.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <utility>

#include "common/json_read.h"
#include "network/constants.h"
#include "vm-host/constants.h"
#include "vm-host/socket_path.h"
#include "vm-host/vzl/configuration.h"
#include "vm-host/vzl/mac_address.h"

namespace verdanook::vm_host {

namespace json = common::json;

namespace {

// The reader's complaint about a key's value, naming the key (a missing key
// names itself): "… for key `network.mac` at line 1 column 80".
json::Error naming(std::string_view key, const json::Error& error) {
  const std::string& message = error.message();
  const std::string named = " for key `" + std::string(key) + "`";
  const size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return json::Error(message + named);
  return json::Error(message.substr(0, at) + named + message.substr(at));
}

// A required key read with `read`, a fault in its value naming the key.
template <class F>
auto read_key(const json::Record& record, std::string_view prefix, std::string_view key, F read)
    -> decltype(read(std::declval<const json::Value&>())) {
  auto value = json::read_field(record, key, read);
  // Only a present key's value error is rewritten; a missing key's error is returned as the reader
  // made it.
  if (!value && record.optional(key) != nullptr) {
    return std::unexpected(naming(std::string(prefix) + std::string(key), value.error()));
  }
  return value;
}

// The value of an optional key: nullptr when absent or null.
const json::Value* present(const json::Record& record, std::string_view key) {
  const json::Value* v = record.optional(key);
  // A key holding null counts as absent, so optional keys set to null are unset.
  return v != nullptr && v->type() == json::Type::Null ? nullptr : v;
}

json::Result<std::optional<std::string>> optional_string(const json::Record& record, std::string_view key) {
  const json::Value* v = present(record, key);
  // Absent or null is an empty optional, not an error.
  if (v == nullptr) return std::optional<std::string>();
  auto text = json::read_string(*v);
  if (!text) return std::unexpected(naming(key, text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Required string keys, read in the order given; the first fault wins.
json::Result<void> read_strings(const json::Record& record, std::string_view prefix,
                                std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Stops at the first failing key; fields after it are left as they were.
  for (auto [key, field] : fields) {
    auto text = read_key(record, prefix, key, json::read_string);
    if (!text) return json::fail(text);
    *field = std::move(*text);
  }
  return {};
}

json::Result<ZuziNetwork> decode_network(const json::Value& v) {
  auto record = json::Record::read(v, "struct ZuziNetwork", {"socket", "mac", "address"}, false);
  if (!record) {
    // The value of `network` is no object; a repeated key inside it names itself.
    if (v.type() != json::Type::Object) return std::unexpected(naming("network", record.error()));
    return json::fail(record);
  }
  ZuziNetwork network;
  // The prefix makes nested faults read as network.socket, network.mac or network.address.
  auto read = read_strings(*record, "network.",
                           {{"socket", &network.socket}, {"mac", &network.mac}, {"address", &network.address}});
  if (!read) return json::fail(read);
  return network;
}

// The artifact checks for one path: absolute and without a zero byte, then
// a regular file that is not a link.
std::expected<void, HostError> check_artifact(const std::string& path) {
  // The zero-byte test comes before lstat, since c_str() would hand the system call the shorter
  // path up to that byte.
  if (!path.starts_with('/') || path.find('\0') != std::string::npos) {
    return invalid_configuration(std::string(kArtifactNotAbsolute));
  }
  struct stat st;
  // lstat does not follow a last-component link, so a link fails S_ISREG below even when its
  // target is a regular file.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(HostError(common::IoError::at_path(errno, path)));
  if (!S_ISREG(st.st_mode)) return invalid_configuration(std::string(kArtifactNotRegular) + path);
  return {};
}

}  // namespace

json::Result<ZuziConfiguration> ZuziConfiguration::decode(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return json::fail(document);
  auto record = json::Record::read(*document, "struct ZuziConfiguration",
                                   {"kernel", "initramfs", "commandLine", "cpus", "memoryMiB", "dataDisk",
                                    "controlSocket", "egressSocket", "rosetta", "network"},
                                   false);
  if (!record) return json::fail(record);

  // One key after another, in declared order: the first fault is reported.
  ZuziConfiguration c;
  // Keys are read in this fixed order regardless of their order in the file, so the reported fault
  // is always the first one in this order.
  auto texts =
      read_strings(*record, "", {{"kernel", &c.kernel}, {"initramfs", &c.initramfs}, {"commandLine", &c.command_line}});
  if (!texts) return json::fail(texts);
  auto cpus = read_key(*record, "", "cpus", json::read_i64);
  if (!cpus) return json::fail(cpus);
  c.cpus = *cpus;
  auto memory = read_key(*record, "", "memoryMiB", json::read_u64);
  if (!memory) return json::fail(memory);
  c.memory_mib = *memory;
  // Each optional string is unset when absent or null; a value of the wrong type is reported with
  // its key.
  for (auto [key, field] : {std::pair{"dataDisk", &c.data_disk}, std::pair{"controlSocket", &c.control_socket},
                            std::pair{"egressSocket", &c.egress_socket}}) {
    auto value = optional_string(*record, key);
    if (!value) return json::fail(value);
    *field = std::move(*value);
  }
  auto rosetta = read_key(*record, "", "rosetta", json::read_bool);
  if (!rosetta) return json::fail(rosetta);
  c.rosetta = *rosetta;
  if (const json::Value* network = present(*record, "network")) {
    auto decoded = decode_network(*network);
    if (!decoded) return json::fail(decoded);
    c.network = std::move(*decoded);
  }
  return c;
}

std::expected<void, ZuziError> ZuziNetwork::validate() const {
  // Every network fault gets the same message, whichever check failed.
  const auto invalid = [] { return std::unexpected(ZuziError::invalid_configuration(std::string(kInvalidNetwork))); };
  if (!is_usable_socket_path(socket)) return invalid();
  if (!vzl::MACAddress::parse(mac)) return invalid();
  // inet_pton reads up to a zero byte: text after one would go unchecked.
  if (address.find('\0') != std::string::npos) return invalid();
  std::array<uint8_t, 16> bytes;
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return invalid();
  // The address is accepted only if its leading bytes equal network::kZuziPrefix.
  if (!std::equal(network::kZuziPrefix.begin(), network::kZuziPrefix.end(), bytes.begin())) return invalid();
  return {};
}

std::expected<void, HostError> ZuziConfiguration::validate() const {
  using Bounds = vzl::VirtualMachineConfiguration;
  // The sign test comes first so that casting cpus to uint64_t cannot turn a negative count into a
  // huge one.
  if (cpus < 0 || uint64_t(cpus) < Bounds::minimumAllowedCPUCount() ||
      uint64_t(cpus) > Bounds::maximumAllowedCPUCount()) {
    return invalid_configuration(std::string(kCpuCountOutOfRange));
  }
  // The first test keeps the multiplication within 64 bits.
  if (memory_mib >= kMemoryMiBLimit || memory_mib * kBytesPerMiB < Bounds::minimumAllowedMemorySize() ||
      memory_mib * kBytesPerMiB > Bounds::maximumAllowedMemorySize()) {
    return invalid_configuration(std::string(kMemorySizeOutOfRange));
  }
  // Checked in this order, kernel then initramfs, so which error is reported follows that order.
  for (const std::string* artifact : {&kernel, &initramfs}) {
    if (auto checked = check_artifact(*artifact); !checked) return checked;
  }
  if (data_disk) {
    if (auto checked = check_artifact(*data_disk); !checked) return checked;
  }
  if (network) {
    // The network's ZuziError is wrapped into a HostError to match this function's return type.
    if (auto checked = network->validate(); !checked) return std::unexpected(HostError(checked.error()));
  }
  return {};
}

std::string ZuziConfiguration::kernel_command_line() const {
  if (!network) return command_line;
  // kAddressParameter is appended directly to the configured text, followed by the address.
  return command_line + kAddressParameter + network->address;
}

}  // namespace verdanook::vm_host
