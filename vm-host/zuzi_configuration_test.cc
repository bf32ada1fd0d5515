/*
 * Table-driven tests pin down how ZuziConfiguration is decoded from JSON, checked by validate(),
 * and turned into a kernel command line, and how the host's errors read. Decoding keeps every
 * string byte for byte and checks only JSON types, integer ranges, duplicates and required keys.
 * validate() then checks the CPU count, memory size, kernel, initramfs, data disk and network in
 * that order, and stops at the first failure. File checks run against real files, a directory and
 * a symbolic link that Artifacts creates in a temporary directory. Errors the host finds itself
 * are ZuziErrors with fixed messages, while file-system errors pass through HostError with the
 * platform's own text.
 */
#include "vm-host/zuzi_configuration.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/os_error.h"
#include "tests/support/testing.h"
#include "vm-host/vzl/configuration.h"

namespace verdanook::vm_host {
namespace {

using verdanook::testing::TempDir;
using Bounds = vzl::VirtualMachineConfiguration;

// A JSON object from members written as `"key": value` texts, in the order given.
std::string object(const std::vector<std::string>& members) {
  // The comma goes in only once something follows the brace: members a then b give "{a" and then
  // "{a,b" before the closing brace.
  std::string out = "{";
  for (const auto& member : members) out += (out.size() > 1 ? "," : "") + member;
  return out + "}";
}

// Every required key with a well-typed value; cases build variants from copies of it, since with()
// and without() take the vector by value.
const std::vector<std::string> kValid = {
    R"("kernel": "/k")", R"("initramfs": "/i")", R"("commandLine": "console=hvc0")",
    R"("cpus": 2)",      R"("memoryMiB": 512)",  R"("rosetta": false)",
};

// Appends at the end, so an added key comes after the others in the text; without a matching
// without() it duplicates a key, which the "a key twice" case relies on.
std::vector<std::string> with(std::vector<std::string> members, const std::vector<std::string>& more) {
  members.insert(members.end(), more.begin(), more.end());
  return members;
}
std::vector<std::string> without(std::vector<std::string> members, const std::string& key) {
  // The prefix includes both quotes, so removing "cpus" cannot also remove a key that merely
  // starts with those letters.
  std::erase_if(members, [&](const std::string& m) { return m.starts_with("\"" + key + "\""); });
  return members;
}

// With several faults, the message names the key earliest in the configuration's own order, not in
// the text: missing kernel beats missing cpus, and missing cpus beats a memoryMiB mistyped later.
// cpus is signed 64-bit, so -1 decodes and 2^63 is out of range; memoryMiB is unsigned, so -1
// fails and 2^64-1 decodes. Floating-point forms fail even when integral, and null reads as unset
// only for dataDisk and network.
TEST(ZuziConfigurationDecode, ReportsTheFirstBadKeyInDeclaredOrder) {
  const struct {
    const char* name;
    std::string json;
    const char* error;  // the start of the decoder's message; nullptr when it decodes
  } cases[] = {
      {"valid", object(kValid), nullptr},
      {"valid, keys reversed", object(std::vector<std::string>(kValid.rbegin(), kValid.rend())), nullptr},
      {"kernel and cpus missing", object(without(without(kValid, "kernel"), "cpus")), "missing field `kernel`"},
      {"cpus missing, memory mistyped after it in the file",
       object(with(without(without(kValid, "cpus"), "memoryMiB"), {R"("memoryMiB": "x")"})), "missing field `cpus`"},
      {"rosetta missing, network mistyped", object(with(without(kValid, "rosetta"), {R"("network": 1)"})),
       "missing field `rosetta`"},
      {"kernel null", object(with(without(kValid, "kernel"), {R"("kernel": null)"})),
       "invalid type: null, expected a string for key `kernel` at line 1 column "},
      {"commandLine null", object(with(without(kValid, "commandLine"), {R"("commandLine": null)"})),
       "invalid type: null, expected a string for key `commandLine` at line 1 column "},
      {"rosetta null", object(with(without(kValid, "rosetta"), {R"("rosetta": null)"})),
       "invalid type: null, expected a boolean for key `rosetta`"},
      {"rosetta as a number", object(with(without(kValid, "rosetta"), {R"("rosetta": 0)"})),
       "invalid type: integer `0`, expected a boolean for key `rosetta`"},
      {"cpus 2.5", object(with(without(kValid, "cpus"), {R"("cpus": 2.5)"})),
       "invalid type: floating point `2.5`, expected i64 for key `cpus`"},
      {"cpus 1e2", object(with(without(kValid, "cpus"), {R"("cpus": 1e2)"})), "invalid type: floating point"},
      {"cpus 2^64", object(with(without(kValid, "cpus"), {R"("cpus": 18446744073709551616)"})), "invalid type"},
      {"cpus 2^63", object(with(without(kValid, "cpus"), {R"("cpus": 9223372036854775808)"})),
       "invalid value: integer `9223372036854775808`, expected i64 for key `cpus`"},
      {"cpus -1 decodes", object(with(without(kValid, "cpus"), {R"("cpus": -1)"})), nullptr},
      {"memoryMiB -1", object(with(without(kValid, "memoryMiB"), {R"("memoryMiB": -1)"})), "invalid value"},
      {"memoryMiB 2^64-1 decodes", object(with(without(kValid, "memoryMiB"), {R"("memoryMiB": 18446744073709551615)"})),
       nullptr},
      {"memoryMiB 512.0", object(with(without(kValid, "memoryMiB"), {R"("memoryMiB": 512.0)"})), "invalid type"},
      {"memoryMiB as text", object(with(without(kValid, "memoryMiB"), {R"("memoryMiB": "512")"})),
       "invalid type: string \"512\", expected u64 for key `memoryMiB`"},
      {"dataDisk null is unset", object(with(kValid, {R"("dataDisk": null)"})), nullptr},
      {"dataDisk a number", object(with(kValid, {R"("dataDisk": 7)"})),
       "invalid type: integer `7`, expected a string for key `dataDisk`"},
      {"unknown keys ignored",
       object(with(kValid, {R"("future": [1, {"x": null}])",
                            R"("network": {"socket": "/s", "mac": "m", "address": "a", "extra": 1})"})),
       nullptr},
      {"network null is unset", object(with(kValid, {R"("network": null)"})), nullptr},
      {"network without mac", object(with(kValid, {R"("network": {"socket": "/s", "address": "a"})"})),
       "missing field `mac`"},
      {"network mac null", object(with(kValid, {R"("network": {"socket": "/s", "mac": null, "address": "a"})"})),
       "invalid type: null, expected a string for key `network.mac`"},
      {"network an array", object(with(kValid, {R"("network": ["/s", "m", "a"])"})),
       "invalid type: sequence, expected struct ZuziNetwork for key `network`"},
      {"a key twice", object(with(kValid, {R"("cpus": 3)"})), "duplicate field `cpus`"},
      {"not an object", "[]", "invalid type"},
      {"not JSON", "{", "syntax error"},
      {"empty", "", "syntax error"},
  };
  for (const auto& c : cases) {
    auto decoded = ZuziConfiguration::decode(c.json);
    if (c.error == nullptr) {
      // On an unexpected failure the decoder's message is printed beside the case name.
      EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    } else {
      // ASSERT ends the test here, so error() below is read only from a failed result.
      ASSERT_FALSE(decoded) << c.name;
      // A prefix match, because type errors continue with a line and column that depend on where
      // the key landed in the text.
      EXPECT_TRUE(decoded.error().message().starts_with(c.error)) << c.name << ": " << decoded.error().message();
    }
  }
}

// Nothing is normalised: spaces and tabs, ".." and "//" in paths, a relative socket, an empty
// string, and an upper-case MAC and address all come back exactly as written.
TEST(ZuziConfigurationDecode, KeepsTextsExactlyAsWritten) {
  auto c = ZuziConfiguration::decode(object(
      with(without(kValid, "commandLine"),
           {R"("commandLine": "  a\tb  ")", R"("dataDisk": "/d/../e//f")", R"("controlSocket": "rel")",
            R"("egressSocket": "")",
            R"("network": {"socket": "/s", "mac": "02:86:A4:27:75:7A", "address": "FD56:6572:6461:6E6F::0001"})"})));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->kernel, "/k");
  EXPECT_EQ(c->initramfs, "/i");
  EXPECT_EQ(c->command_line, "  a\tb  ");
  EXPECT_EQ(c->cpus, 2);
  EXPECT_EQ(c->memory_mib, 512u);
  EXPECT_EQ(c->data_disk, "/d/../e//f");
  EXPECT_EQ(c->control_socket, "rel");
  EXPECT_EQ(c->egress_socket, "");
  EXPECT_FALSE(c->rosetta);
  ASSERT_TRUE(c->network);
  EXPECT_EQ(c->network->mac, "02:86:A4:27:75:7A");
  EXPECT_EQ(c->network->address, "FD56:6572:6461:6E6F::0001");

  auto nul = ZuziConfiguration::decode(object(with(without(kValid, "kernel"), {R"("kernel": "/k\u0000x")"})));
  ASSERT_TRUE(nul);
  // The explicit length keeps all four bytes; the plain char* constructor would stop at the zero
  // byte.
  EXPECT_EQ(nul->kernel, std::string("/k\0x", 4)) << "kept for validate() to refuse";
}

// Real artifacts in a temporary directory, and a valid configuration on them.
struct Artifacts {
  // dir is declared first, so it is constructed before the path members that are initialised from
  // it.
  TempDir dir;
  std::string kernel = dir / "kernel", initramfs = dir / "initramfs", disk = dir / "disk.img";
  Artifacts() {
    for (const auto& path : {kernel, initramfs, disk}) verdanook::testing::write_file(path, "x");
    verdanook::testing::make_dirs(dir / "directory");
    // A symbolic link to the kernel, used to show that a link is refused even when its target is a
    // regular file.
    EXPECT_EQ(::symlink(kernel.c_str(), (dir / "link").c_str()), 0);
  }
  // Only the required fields are set; the rest keep their defaults, which the "valid" case shows
  // validate() accepts.
  ZuziConfiguration valid() const {
    ZuziConfiguration c;
    c.kernel = kernel;
    c.initramfs = initramfs;
    c.command_line = "console=hvc0";
    c.cpus = 2;
    c.memory_mib = 512;
    return c;
  }
};

// A network the validator accepts: absolute socket, lower-case MAC, and an address with all eight
// groups written out.
ZuziNetwork good_network() { return {"/run/link.sock", "02:86:a4:27:75:7a", "fd56:6572:6461:6e6f:1:2:3:4"}; }

// Each case changes a valid configuration and expects either success or one exact message. The
// 2^44 MiB case equals 2^64 bytes, which would wrap to zero if multiplied out in 64 bits, and it
// must still read as out of range.
TEST(ZuziConfigurationValidate, StopsAtTheFirstFailureInOrder) {
  Artifacts a;
  // Shifting by 20 turns the byte bounds into MiB: a bound of 2^32 bytes becomes 4096.
  const uint64_t min_mib = Bounds::minimumAllowedMemorySize() >> 20;
  const uint64_t max_mib = Bounds::maximumAllowedMemorySize() >> 20;
  // Artifact messages are this fixed text followed directly by the configured path.
  const std::string not_regular(kArtifactNotRegular);
  // The file system's own error, naming the configured path.
  const auto file_error = [](int code, const std::string& path) {
    // Built with the same IoError call for a given errno and path, so the comparison does not
    // depend on the platform's wording.
    return common::IoError::at_path(code, path).message();
  };
  const auto missing = [&](const std::string& path) { return file_error(ENOENT, path); };
  const struct {
    const char* name;
    std::function<void(ZuziConfiguration&)> change;
    std::string error;  // empty: valid
  } cases[] = {
      {"valid", [](ZuziConfiguration&) {}, ""},
      {"bounds inclusive",
       [&](ZuziConfiguration& c) {
         // The bounds are inclusive: the vzl maximum CPU count and maximum memory, set together,
         // still validate.
         c.cpus = int64_t(Bounds::maximumAllowedCPUCount());
         c.memory_mib = max_mib;
       },
       ""},
      {"lowest bounds",
       [&](ZuziConfiguration& c) {
         // The lowest bounds are inclusive as well.
         c.cpus = int64_t(Bounds::minimumAllowedCPUCount());
         c.memory_mib = min_mib;
       },
       ""},
      {"cpus 0", [](ZuziConfiguration& c) { c.cpus = 0; }, std::string(kCpuCountOutOfRange)},
      {"cpus negative", [](ZuziConfiguration& c) { c.cpus = INT64_MIN; }, std::string(kCpuCountOutOfRange)},
      {"cpus below", [](ZuziConfiguration& c) { c.cpus = int64_t(Bounds::minimumAllowedCPUCount()) - 1; },
       std::string(kCpuCountOutOfRange)},
      {"cpus above, memory bad too",
       [](ZuziConfiguration& c) {
         // Both fields are out of range, but the CPU count is checked first, so only it is
         // reported.
         c.cpus = int64_t(Bounds::maximumAllowedCPUCount()) + 1;
         c.memory_mib = 0;
       },
       std::string(kCpuCountOutOfRange)},
      {"memory below", [&](ZuziConfiguration& c) { c.memory_mib = min_mib - 1; }, std::string(kMemorySizeOutOfRange)},
      {"memory above", [&](ZuziConfiguration& c) { c.memory_mib = max_mib + 1; }, std::string(kMemorySizeOutOfRange)},
      {"memory 2^44 would overflow", [](ZuziConfiguration& c) { c.memory_mib = uint64_t{1} << 44; },
       std::string(kMemorySizeOutOfRange)},
      {"memory 2^64-1", [](ZuziConfiguration& c) { c.memory_mib = UINT64_MAX; }, std::string(kMemorySizeOutOfRange)},
      {"memory bad, kernel relative",
       [](ZuziConfiguration& c) {
         // Memory is checked before the kernel path, so the relative kernel goes unreported.
         c.memory_mib = 0;
         c.kernel = "k";
       },
       std::string(kMemorySizeOutOfRange)},
      {"kernel relative", [](ZuziConfiguration& c) { c.kernel = "kernel"; }, std::string(kArtifactNotAbsolute)},
      {"kernel empty", [](ZuziConfiguration& c) { c.kernel = ""; }, std::string(kArtifactNotAbsolute)},
      {"kernel with a zero byte before a real file's name",
       [&](ZuziConfiguration& c) { c.kernel = a.kernel + std::string("\0x", 2); }, std::string(kArtifactNotAbsolute)},
      {"kernel a link to a regular file", [&](ZuziConfiguration& c) { c.kernel = a.dir / "link"; },
       not_regular + (a.dir / "link")},
      {"kernel a directory", [&](ZuziConfiguration& c) { c.kernel = a.dir / "directory"; },
       not_regular + (a.dir / "directory")},
      {"kernel missing", [&](ZuziConfiguration& c) { c.kernel = a.dir / "none"; }, missing(a.dir / "none")},
      {"kernel through a missing directory", [&](ZuziConfiguration& c) { c.kernel = a.dir / "none/k"; },
       missing(a.dir / "none/k")},
      {"kernel under a file", [&](ZuziConfiguration& c) { c.kernel = a.kernel + "/k"; },
       file_error(ENOTDIR, a.kernel + "/k")},
      {"initramfs missing", [&](ZuziConfiguration& c) { c.initramfs = a.dir / "none"; }, missing(a.dir / "none")},
      {"initramfs relative, data disk too",
       [](ZuziConfiguration& c) {
         // Initramfs comes before the data disk, so only its relative path is reported.
         c.initramfs = "i";
         c.data_disk = "d";
       },
       std::string(kArtifactNotAbsolute)},
      {"initramfs a directory, data disk missing",
       [&](ZuziConfiguration& c) {
         // A directory fails as not regular before the missing data disk is reached.
         c.initramfs = a.dir / "directory";
         c.data_disk = a.dir / "none";
       },
       not_regular + (a.dir / "directory")},
      {"data disk set and fine", [&](ZuziConfiguration& c) { c.data_disk = a.disk; }, ""},
      {"data disk missing", [&](ZuziConfiguration& c) { c.data_disk = a.dir / "none"; }, missing(a.dir / "none")},
      {"data disk a link", [&](ZuziConfiguration& c) { c.data_disk = a.dir / "link"; }, not_regular + (a.dir / "link")},
      {"data disk with a zero byte", [&](ZuziConfiguration& c) { c.data_disk = a.disk + std::string(1, '\0'); },
       std::string(kArtifactNotAbsolute)},
      {"control and egress sockets are not checked here",
       [](ZuziConfiguration& c) {
         // validate() does not look at the control or egress socket: a relative name and a lone
         // zero byte both pass.
         c.control_socket = "relative";
         c.egress_socket = std::string("\0", 1);
       },
       ""},
      {"data disk missing, network bad",
       [&](ZuziConfiguration& c) {
         // The data disk is checked before the network, so the bad network is never reached.
         c.data_disk = a.dir / "none";
         c.network = ZuziNetwork{"relative", "", ""};
       },
       missing(a.dir / "none")},
      {"network fine", [](ZuziConfiguration& c) { c.network = good_network(); }, ""},
      {"network bad", [](ZuziConfiguration& c) { c.network = ZuziNetwork{"relative", "", ""}; },
       std::string(kInvalidNetwork)},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid configuration, so changes never carry over between
    // cases.
    ZuziConfiguration config = a.valid();
    c.change(config);
    auto result = config.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    // An exact match, path included, so each case also fixes which path the message names.
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    // Ours are ZuziErrors; the file system's own errors are passed on as they are.
    EXPECT_EQ(result.error().zuzi() != nullptr, !c.error.starts_with(common::os_error_text(ENOENT)) &&
                                                    !c.error.starts_with(common::os_error_text(ENOTDIR)))
        << c.name;
    // The same answer again: nothing was opened or created.
    auto again = config.validate();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), c.error) << c.name;
  }
}

// Sockets must be absolute, non-empty, free of zero bytes and at most 103 bytes long. MACs need
// six two-digit hex groups in either case. Addresses must be plain IPv6 text in the
// fd56:6572:6461:6e6f first-four-group prefix, with no IPv4 form, mapped form, prefix length, zone
// or trailing bytes.
TEST(ZuziNetworkValidate, AcceptsOnlyAUsableSocketAMACAndAMoonAddress) {
  // A slash and 102 letters make 103 bytes, the longest socket path the cases accept; one more
  // byte is refused.
  const std::string socket103 = "/" + std::string(102, 's');
  const struct {
    ZuziNetwork network;
    bool ok;
  } cases[] = {
      {good_network(), true},
      {{socket103, "02:86:a4:27:75:7a", "fd56:6572:6461:6e6f::1"}, true},
      {{socket103 + "s", "02:86:a4:27:75:7a", "fd56:6572:6461:6e6f::1"}, false},  // 104 bytes
      {{"relative.sock", "02:86:a4:27:75:7a", "fd56:6572:6461:6e6f::1"}, false},
      {{"", "02:86:a4:27:75:7a", "fd56:6572:6461:6e6f::1"}, false},
      {{std::string("/s\0x", 4), "02:86:a4:27:75:7a", "fd56:6572:6461:6e6f::1"}, false},
      {{"/s", "02:86:A4:27:75:7A", "FD56:6572:6461:6E6F::1"}, true},
      {{"/s", "02:86:a4:27:75", "fd56:6572:6461:6e6f::1"}, false},
      {{"/s", "2:0:0:0:0:0", "fd56:6572:6461:6e6f::1"}, false},
      {{"/s", "02:86:a4:27:75:7a", "fd56:6572:6461:6e6e::1"}, false},  // another prefix
      {{"/s", "02:86:a4:27:75:7a", "fd56:6572:6461::1"}, false},
      {{"/s", "02:86:a4:27:75:7a", "10.0.0.1"}, false},
      {{"/s", "02:86:a4:27:75:7a", "::ffff:10.0.0.1"}, false},
      {{"/s", "02:86:a4:27:75:7a", "fd56:6572:6461:6e6f::1/64"}, false},
      {{"/s", "02:86:a4:27:75:7a", "fd56:6572:6461:6e6f::1%eth0"}, false},
      {{"/s", "02:86:a4:27:75:7a", std::string("fd56:6572:6461:6e6f::1\0 init=/bin/sh", 37)}, false},
      {{"/s", "02:86:a4:27:75:7a", ""}, false},
  };
  for (const auto& c : cases) {
    auto result = c.network.validate();
    // The socket's length is printed instead of its 103-byte text.
    EXPECT_EQ(result.has_value(), c.ok) << c.network.socket.size() << " " << c.network.mac << " " << c.network.address;
    if (!result) {
      // Every rejection carries the same message, whichever part failed.
      EXPECT_EQ(result.error().message(), kInvalidNetwork);
    }
  }
}

// Without a network the command line comes back untouched, whitespace included. With one, a space
// and the address parameter are appended: there is a leading space even when the line is empty, an
// existing parameter is kept beside it, and the address is copied verbatim without validation.
TEST(ZuziConfiguration, KernelCommandLineAppendsTheAddressOnlyWithANetwork) {
  const struct {
    std::string command_line;
    std::optional<ZuziNetwork> network;
    std::string expected;
  } cases[] = {
      {"console=hvc0 quiet", std::nullopt, "console=hvc0 quiet"},
      {"", std::nullopt, ""},
      {" trailing ", std::nullopt, " trailing "},
      {"console=hvc0", good_network(), "console=hvc0 verdanook.address=fd56:6572:6461:6e6f:1:2:3:4"},
      {"", good_network(), " verdanook.address=fd56:6572:6461:6e6f:1:2:3:4"},
      {"verdanook.address=fd56:6572:6461:6e6f::9 ", good_network(),
       "verdanook.address=fd56:6572:6461:6e6f::9  verdanook.address=fd56:6572:6461:6e6f:1:2:3:4"},
      {"x", ZuziNetwork{"/s", "m", "FD56:6572:6461:6E6F::0001"}, "x verdanook.address=FD56:6572:6461:6E6F::0001"},
  };
  for (const auto& c : cases) {
    // Default-constructed, because only command_line and network affect the result.
    ZuziConfiguration config;
    config.command_line = c.command_line;
    config.network = c.network;
    EXPECT_EQ(config.kernel_command_line(), c.expected);
  }
}

// A HostError shows exactly the wrapped error's message, with no prefix, whatever it wraps; zuzi()
// is non-null only for the host's own ZuziError.
TEST(ZuziError, ShowsItsMessageAndNothingElse) {
  const auto error = ZuziError::invalid_configuration("Invalid moon network attachment");
  EXPECT_EQ(error.kind(), ZuziError::Kind::invalid_configuration);
  EXPECT_EQ(error.message(), "Invalid moon network attachment");
  EXPECT_EQ(HostError(error).message(), "Invalid moon network attachment");
  // An IoError made from an errno shows the platform's text for that code alone.
  EXPECT_EQ(HostError(common::IoError::from_errno(EACCES)).message(), common::os_error_text(EACCES));
  EXPECT_EQ(HostError(vzl::Error("framework says no")).message(), "framework says no");
  EXPECT_EQ(HostError(common::IoError::from_errno(EACCES)).zuzi(), nullptr);
}

}  // namespace
}  // namespace verdanook::vm_host
