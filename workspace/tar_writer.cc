/*
 * Builds fixed-layout GNU tar headers and streams entries through one heap buffer to a ByteSink.
 * put copies bytes into the buffer, flushing whenever it is full, while the streaming add reads
 * from the source straight into the buffer. pad and finish emit zero bytes through put, and finish
 * then flushes the rest. header is static and uses no writer state, so its bytes depend only on
 * name and size.
 */
#include "workspace/tar_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace verdanook::workspace {

namespace {

// Writes exactly `digits` octal characters, most significant first, dropping any higher bits; 11
// digits for size 3 give 00000000003.
void put_octal(char* field, size_t digits, uint64_t value) {
  for (size_t i = digits; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
}

}  // namespace

TarWriter::TarWriter(ByteSink& out) : out_(out), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

std::array<char, tar::kBlockSize> TarWriter::header(std::string_view name, uint64_t size) {
  std::array<char, tar::kBlockSize> h{};
  // Names are cut at 100 bytes, and a 100-byte name fills the field with no NUL after it.
  std::memcpy(h.data() + tar::kName.offset, name.data(), std::min(name.size(), tar::kName.size));
  std::memcpy(h.data() + tar::kMode.offset, tar::kWrittenMode.data(), tar::kWrittenMode.size());
  char* size_field = h.data() + tar::kSize.offset;
  if (size <= tar::kMaxOctalSize) {
    put_octal(size_field, tar::kSize.size - 1, size);  // then the NUL already there
  } else {
    // GNU base 256: a marker byte, then the value big-endian in 11 bytes.
    size_field[0] = static_cast<char>(0x80);
    // Fills bytes 11 down to 1 from the low end: 2^33 becomes 0x80, six zero bytes, 0x02, then
    // four zero bytes.
    for (size_t i = tar::kSize.size; i-- > 1; size >>= 8) size_field[i] = static_cast<char>(size & 0xFF);
  }
  h[tar::kTypeOffset] = tar::kTypeRegular;
  std::memcpy(h.data() + tar::kMagic.offset, tar::kGnuMagic.data(), tar::kGnuMagic.size());
  std::memcpy(h.data() + tar::kVersion.offset, tar::kGnuVersion.data(), tar::kGnuVersion.size());

  // While summing, the checksum field counts as eight spaces; 512 bytes of at most 255 each total
  // under 2^18, so six octal digits always hold the sum.
  std::memset(h.data() + tar::kChecksum.offset, ' ', tar::kChecksum.size);
  uint32_t sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  // "%06o\0 ": six digits, NUL, and the space already there.
  put_octal(h.data() + tar::kChecksum.offset, 6, sum);
  h[tar::kChecksum.offset + 6] = '\0';
  return h;
}

std::expected<void, common::IoError> TarWriter::add(std::string_view name, std::string_view data) {
  const auto h = header(name, data.size());
  if (auto r = put(h.data(), h.size()); !r) return r;
  if (auto r = put(data.data(), data.size()); !r) return r;
  return pad(data.size());
}

std::expected<void, common::IoError> TarWriter::add(std::string_view name, uint64_t size,
                                                    core::ObjectStore::Reader& source) {
  const auto h = header(name, size);
  if (auto r = put(h.data(), h.size()); !r) return r;
  uint64_t left = size;
  while (left > 0) {
    // Flushes only when the buffer is full, then reads into its free space, so source data is not
    // copied twice.
    if (used_ == kBufferSize) {
      if (auto r = flush(); !r) return r;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kBufferSize - used_));
    auto got = source.read(buffer_.get() + used_, want);
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) return std::unexpected(common::IoError::own("object ended before its recorded length"));
    used_ += *got;
    left -= *got;
  }
  return pad(size);
}

std::expected<void, common::IoError> TarWriter::finish() {
  static constexpr char kZeros[2 * tar::kBlockSize] = {};
  if (auto r = put(kZeros, sizeof kZeros); !r) return r;
  return flush();
}

std::expected<void, common::IoError> TarWriter::put(const char* data, size_t size) {
  while (size > 0) {
    if (used_ == kBufferSize) {
      if (auto r = flush(); !r) return r;
    }
    const size_t n = std::min(size, kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
  }
  return {};
}

std::expected<void, common::IoError> TarWriter::pad(uint64_t size) {
  static constexpr char kZeros[tar::kBlockSize] = {};
  const size_t rest = static_cast<size_t>(size % tar::kBlockSize);
  // Pads to the next block boundary: 513 bytes get 511 zeros, and a multiple of 512 gets none.
  return rest ? put(kZeros, tar::kBlockSize - rest) : std::expected<void, common::IoError>{};
}

std::expected<void, common::IoError> TarWriter::flush() {
  // A failed write leaves nothing worth retrying: the buffer is dropped.
  const size_t n = std::exchange(used_, 0);
  return out_.write_all(buffer_.get(), n);
}

}  // namespace verdanook::workspace
