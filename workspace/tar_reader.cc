/*
 * Walks a tar stream header by header, consuming long-name and pax metadata entries and handing
 * every other entry to the caller with its data left in the stream. remaining_ and padding_ hold
 * the unread data and zero padding of the current entry; next() skips both before the next header,
 * while read_data() and the Data reader consume data and lower remaining_. The first input failure
 * or premature end is kept in stream_failure_, and ended_ makes later calls return nullopt without
 * reading.
 */
#include "workspace/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace verdanook::workspace {

namespace {

using Block = std::array<char, tar::kBlockSize>;

const common::IoError kEndOfInput = common::IoError::own("unexpected end of archive");

std::string_view field(const Block& h, tar::Field f) { return {h.data() + f.offset, f.size}; }

// A text field ends at its first NUL.
std::string_view text_field(const Block& h, tar::Field f) {
  std::string_view s = field(h, f);
  return s.substr(0, std::min(s.find('\0'), s.size()));
}

bool is_zero(const Block& h) {
  return std::all_of(h.begin(), h.end(), [](char c) { return c == 0; });
}

// Octal text, possibly led by spaces and ended by NUL or spaces; or GNU
// base 256 (0x80, then the value big-endian).
std::optional<uint64_t> parse_number(std::string_view f) {
  const auto first = static_cast<unsigned char>(f[0]);
  if (first & 0x80) {
    if (first != 0x80) return std::nullopt;  // negative or malformed
    uint64_t value = 0;
    for (size_t i = 1; i < f.size(); ++i) {
      // Refuses a value before a shift would push bits out of 64: for UINT64_MAX the field is
      // 0x80, three zero bytes, then eight 0xFF bytes, and the top byte is still zero before the
      // last shift.
      if (value >> 56) return std::nullopt;
      value = value << 8 | static_cast<unsigned char>(f[i]);
    }
    return value;
  }
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  const size_t digits_begin = i;
  uint64_t value = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (value >> 60) return std::nullopt;
    value = value << 3 | static_cast<uint64_t>(f[i] - '0');
  }
  // A field of only spaces and NULs holds no digits, so an empty size or checksum is refused
  // rather than read as zero.
  if (i == digits_begin) return std::nullopt;
  for (; i < f.size(); ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  return value;
}

bool checksum_matches(const Block& h) {
  const auto stored = parse_number(field(h, tar::kChecksum));
  if (!stored) return false;
  // Sums both as unsigned bytes and as signed bytes, as old writers did, with the checksum field's
  // own bytes counted as spaces; either sum may match.
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    const bool in_field = i >= tar::kChecksum.offset && i < tar::kChecksum.offset + tar::kChecksum.size;
    const char c = in_field ? ' ' : h[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

// Digits only, with no sign or spaces; an empty string or a value past UINT64_MAX gives nullopt,
// checked before each multiply so nothing wraps.
std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct PaxOverrides {
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};

// Records "<length> <key>=<value>\n", the length counting the whole record.
// Trailing NUL padding is tolerated.
std::expected<void, common::IoError> parse_pax(std::string_view data, PaxOverrides& out) {
  const common::IoError malformed = common::IoError::own("malformed pax extended header");
  while (!data.empty()) {
    if (std::all_of(data.begin(), data.end(), [](char c) { return c == 0; })) break;
    const size_t space = data.find(' ');
    if (space == std::string_view::npos) return std::unexpected(malformed);
    const auto length = parse_decimal(data.substr(0, space));
    if (!length || *length <= space + 1 || *length > data.size() || data[*length - 1] != '\n') {
      return std::unexpected(malformed);
    }
    // For the record 12 path=abc followed by a newline, space is 2 and length 12, so the record is
    // the 8 bytes from offset 3, path=abc, without length, space or newline.
    const std::string_view record = data.substr(space + 1, *length - space - 2);
    data.remove_prefix(*length);
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos) return std::unexpected(malformed);
    const std::string_view key = record.substr(0, equals), value = record.substr(equals + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "size") {
      out.size = parse_decimal(value);
      if (!out.size) return std::unexpected(malformed);
    }
  }
  return {};
}

}  // namespace

// Records the error in stream_failure_ only if none is there yet, so the first cause survives, and
// returns it as a WorkspaceError.
std::unexpected<WorkspaceError> TarReader::fail(common::IoError error) {
  if (!stream_failure_) stream_failure_ = error;
  return std::unexpected(WorkspaceError(std::move(error)));
}

// Loops because a read may return fewer bytes than asked; a zero read ends the loop and returns
// the short count for the caller to judge.
std::expected<size_t, common::IoError> TarReader::read_up_to(char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    auto got = input_.read(buffer + done, size - done);
    if (!got) {
      if (!stream_failure_) stream_failure_ = got.error();
      return std::unexpected(std::move(got).error());
    }
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

std::expected<void, common::IoError> TarReader::read_exact(char* buffer, size_t size) {
  auto got = read_up_to(buffer, size);
  if (!got) return std::unexpected(std::move(got).error());
  if (*got != size) {
    if (!stream_failure_) stream_failure_ = kEndOfInput;
    return std::unexpected(kEndOfInput);
  }
  return {};
}

std::expected<void, common::IoError> TarReader::skip(uint64_t size) {
  char scratch[16 * 1024];
  while (size > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof scratch));
    if (auto r = read_exact(scratch, n); !r) return r;
    size -= n;
  }
  return {};
}

std::expected<size_t, common::IoError> TarReader::Data::read(char* buffer, size_t size) {
  TarReader& r = owner_;
  // Once the entry's bytes are used up this reports end of input, and each read is capped at
  // remaining_, so a reader never runs into the next header.
  if (r.remaining_ == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size, r.remaining_));
  auto got = r.input_.read(buffer, want);
  if (!got) {
    if (!r.stream_failure_) r.stream_failure_ = got.error();
    return got;
  }
  if (*got == 0) {
    if (!r.stream_failure_) r.stream_failure_ = kEndOfInput;
    return std::unexpected(kEndOfInput);
  }
  r.remaining_ -= *got;
  return got;
}

WorkspaceResult<std::string> TarReader::read_data() {
  // The whole entry is allocated and read at once; remaining_ is cleared only on success, and
  // padding_ is left for the next call of next() to skip.
  std::string out(static_cast<size_t>(remaining_), '\0');
  if (auto r = read_exact(out.data(), out.size()); !r) return fail(r.error());
  remaining_ = 0;
  return out;
}

WorkspaceResult<std::optional<TarEntry>> TarReader::next() {
  if (ended_) return std::nullopt;
  std::optional<std::string> long_name;
  PaxOverrides pax;
  // Each metadata entry sets long_name or pax and loops on; those live only in this call, so
  // metadata right before the end marker is dropped.
  for (;;) {
    if (auto r = skip(remaining_); !r) return fail(r.error());
    if (auto r = skip(padding_); !r) return fail(r.error());
    remaining_ = padding_ = 0;

    Block h;
    auto got = read_up_to(h.data(), h.size());
    if (!got) return fail(got.error());
    // End of input exactly on a block boundary is a clean end even without zero blocks.
    if (*got == 0) {
      ended_ = true;
      return std::nullopt;
    }
    if (*got != h.size()) return fail(kEndOfInput);
    if (is_zero(h)) {
      // The end marker is two zero blocks; take the second if it is there
      // and leave whatever follows unread.
      Block second;
      (void)read_up_to(second.data(), second.size());
      ended_ = true;
      return std::nullopt;
    }
    if (!checksum_matches(h)) return fail(common::IoError::own("archive header checksum mismatch"));
    const auto size = parse_number(field(h, tar::kSize));
    if (!size) return fail(common::IoError::own("invalid size in archive header"));
    const char type = h[tar::kTypeOffset];

    if (type == tar::kTypeGnuLongName || type == tar::kTypeGnuLongLink || type == tar::kTypePaxExtended) {
      const uint64_t cap = type == tar::kTypePaxExtended ? kMaxPaxHeaderBytes : kMaxLongNameBytes;
      if (*size > cap) return archive_fault(fault::kImportLimit);
      if (auto charged = totals_.charge(*size); !charged) return std::unexpected(charged.error());
      remaining_ = *size;
      // Rounds the data up to whole blocks: a size of 100 gives 412 padding bytes, a size of 512
      // gives none.
      padding_ = (tar::kBlockSize - *size % tar::kBlockSize) % tar::kBlockSize;
      auto data = read_data();
      if (!data) return std::unexpected(data.error());
      if (type == tar::kTypeGnuLongName) {
        long_name = data->substr(0, std::min(data->find('\0'), data->size()));
      } else if (type == tar::kTypePaxExtended) {
        if (auto parsed = parse_pax(*data, pax); !parsed) return fail(parsed.error());
      }
      continue;
    }

    TarEntry entry;
    entry.type = type;
    entry.size = pax.size.value_or(*size);
    if (pax.path) {
      entry.name = std::move(*pax.path);
    } else if (long_name) {
      entry.name = std::move(*long_name);
    } else {
      entry.name = std::string(text_field(h, tar::kName));
      const std::string_view prefix = text_field(h, tar::kPrefix);
      // The prefix is joined only under POSIX magic, since GNU headers keep other data there;
      // prefix dir and name f give dir/f.
      if (field(h, tar::kMagic) == tar::kPosixMagic && !prefix.empty()) {
        entry.name = std::string(prefix) + "/" + entry.name;
      }
    }
    // The returned size, possibly from pax, sets how much the next call skips.
    remaining_ = entry.size;
    padding_ = (tar::kBlockSize - entry.size % tar::kBlockSize) % tar::kBlockSize;
    return entry;
  }
}

}  // namespace verdanook::workspace
