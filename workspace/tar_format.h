// The tar layout the workspace archive is written in and read from.
//
// A stream of 512-byte blocks: each entry is one header block followed by
// its data, zero-padded to a whole block; two zero blocks end the archive.
// Header fields (offset, length):
//   name 0/100, mode 100/8, uid 108/8, gid 116/8, size 124/12, mtime 136/12,
//   chksum 148/8, typeflag 156/1, linkname 157/100, magic 257/6,
//   version 263/2, uname 265/32, gname 297/32, devmajor 329/8,
//   devminor 337/8, then prefix 345/155 (POSIX ustar only; GNU headers keep
//   access and change times and sparse maps there).
// Numbers are octal text ended by NUL or space; GNU writes a number too big
// for its field in base 256: first byte 0x80 (0xFF for negative), then the
// value big-endian. The checksum is the sum of the 512 header bytes with the
// chksum field counted as eight spaces (old writers summed signed bytes).
//
// Our writer emits GNU headers (magic "ustar ", version " \0") holding only
// name, mode 0600, size, checksum and type '0'; everything else is zero, so
// the same snapshot always packs to the same bytes. The reader also takes
// POSIX ustar headers (magic "ustar\0", version "00", name = prefix + "/" +
// name), pre-POSIX headers (no magic), GNU long names ('L', 'K') and pax
// extended headers ('x'), which describe the entry that follows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace verdanook::workspace::tar {

inline constexpr size_t kBlockSize = 512;

struct Field {
  size_t offset;
  size_t size;
};
inline constexpr Field kName{0, 100};
inline constexpr Field kMode{100, 8};
inline constexpr Field kSize{124, 12};
inline constexpr Field kChecksum{148, 8};
inline constexpr size_t kTypeOffset = 156;
inline constexpr Field kMagic{257, 6};
inline constexpr Field kVersion{263, 2};
inline constexpr Field kPrefix{345, 155};

inline constexpr std::string_view kGnuMagic{"ustar ", 6};
inline constexpr std::string_view kGnuVersion{" \0", 2};
inline constexpr std::string_view kPosixMagic{"ustar\0", 6};

inline constexpr char kTypeRegular = '0';
inline constexpr char kTypeRegularOld = '\0';
inline constexpr char kTypeGnuLongName = 'L';
inline constexpr char kTypeGnuLongLink = 'K';
inline constexpr char kTypePaxExtended = 'x';

// Mode written for every entry.
inline constexpr std::string_view kWrittenMode{"0000600\0", 8};
// The largest size that 11 octal digits hold; larger ones go in base 256.
inline constexpr uint64_t kMaxOctalSize = (uint64_t{1} << 33) - 1;

}  // namespace verdanook::workspace::tar
