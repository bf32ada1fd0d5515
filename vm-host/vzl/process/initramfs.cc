/*
 * Parses an initial RAM disk, a newc cpio archive that may be gzip-compressed as one or more
 * concatenated members, into a list of entries in archive order. read_initramfs first inflates
 * gzip input through gunzip, then walks the headers one at a time, reading their hex fields with
 * hex_field and aligning name and data with pad4. Each member other than a trailer has its path
 * split by split_path before it is kept. Trailers are skipped rather than ending the walk, so
 * concatenated archives come back as one list. Every failure returns an IoError whose text begins
 * "initramfs: ".
 */
#include "vm-host/vzl/process/initramfs.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <charconv>
#include <optional>

namespace verdanook::vzl::process {
namespace {

using common::IoError;

// A newc header is a 6-character magic followed by 13 fields of 8 hex digits each: 6 + 13 * 8 =
// 110.
constexpr size_t kHeaderSize = 110;
// The member name that closes an archive; parsing goes on past it, so any following archives are
// read too.
constexpr std::string_view kTrailer = "TRAILER!!!";

std::unexpected<IoError> bad(std::string_view what) {
  return std::unexpected(IoError::own("initramfs: " + std::string(what)));
}

bool is_gzip(std::string_view b) { return b.size() >= 2 && uint8_t(b[0]) == 0x1f && uint8_t(b[1]) == 0x8b; }

// Inflates every gzip member of `in`, in order, up to kMaxInitramfsBytes.
std::expected<std::string, IoError> gunzip(std::string_view in) {
  std::string out;
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip wrapper rather than a raw zlib stream.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return bad("cannot start decompressing");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());  // callers bound the input below 4 GiB
  char chunk[65536];
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // Takes only what this round produced: the chunk size minus the output space left unused.
    out.append(chunk, sizeof chunk - z.avail_out);
    // The limit is checked once per chunk, so out can pass it by up to one chunk before the loop
    // stops; the check after inflateEnd turns that into an error.
    if (out.size() > kMaxInitramfsBytes) break;
    if (rc == Z_STREAM_END) {
      // Another member may follow (the kernel takes concatenated archives);
      // zero padding between them is skipped.
      while (z.avail_in > 0 && *z.next_in == 0) ++z.next_in, --z.avail_in;
      if (z.avail_in == 0) break;
      // inflateReset keeps the current input position, so inflating resumes at the start of the
      // next member.
      if (inflateReset(&z) != Z_OK) break;
      continue;
    }
    // Z_BUF_ERROR while input remains only means the output chunk filled up, so the loop goes on
    // with a fresh chunk. With the input used up and no stream end, the stream is truncated.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && z.avail_in > 0)) break;
  }
  inflateEnd(&z);
  if (out.size() > kMaxInitramfsBytes) return bad("larger than the limit when unpacked");
  if (rc != Z_STREAM_END) return bad("broken gzip stream");
  return out;
}

// Field i sits at offset 6 + 8 * i; for example the file size, index 6, spans offsets 54 to 61.
// All 8 characters must be hex digits, so "ZZZZZZZZ" gives nullopt.
std::optional<uint32_t> hex_field(std::string_view header, size_t index) {
  std::string_view f = header.substr(6 + 8 * index, 8);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v, 16);
  if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  return v;
}

// Rounds up to a multiple of 4, for example 113 to 116, while 116 stays 116.
size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

// Splits a member name into parent and name, refusing anything that could
// leave the root. "" (the root itself) comes back as an empty name.
bool split_path(std::string_view path, InitramfsEntry& e) {
  while (path.starts_with("./")) path.remove_prefix(2);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path == "." || path.empty()) {
    e.parent.clear();
    e.name.clear();
    return true;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Each component is checked. "a//b" holds an empty component, and a trailing slash as in "a/"
    // leaves an empty last part; both are refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  size_t last = path.rfind('/');
  // For example "bin/hello" gives parent "bin" and name "hello", while "init" gives parent "" and
  // name "init".
  e.parent = last == std::string_view::npos ? "" : std::string(path.substr(0, last));
  e.name = std::string(path.substr(last == std::string_view::npos ? 0 : last + 1));
  return true;
}

}  // namespace

std::expected<std::vector<InitramfsEntry>, IoError> read_initramfs(std::string_view bytes) {
  std::string unpacked;
  if (is_gzip(bytes)) {
    // The compressed input is bounded as well, which also keeps its size within gunzip's cast to
    // uInt.
    if (bytes.size() > kMaxInitramfsBytes) return bad("larger than the limit");
    auto out = gunzip(bytes);
    if (!out) return std::unexpected(out.error());
    unpacked = std::move(*out);
    bytes = unpacked;
  }
  std::vector<InitramfsEntry> entries;
  size_t at = 0;
  bool any = false;
  while (at < bytes.size()) {
    // A header cannot start with a zero byte, because its magic starts with the character '0'.
    if (bytes[at] == '\0') {  // padding between or after archives
      ++at;
      continue;
    }
    if (bytes.size() - at < kHeaderSize) return bad("truncated header");
    std::string_view header = bytes.substr(at, kHeaderSize);
    // 070702 differs only by carrying a checksum. Its field is parsed as hex below but never
    // compared.
    if (!header.starts_with("070701") && !header.starts_with("070702")) return bad("not a newc cpio archive");
    uint32_t field[13];
    for (size_t i = 0; i < 13; ++i) {
      auto v = hex_field(header, i);
      if (!v) return bad("bad header field");
      field[i] = *v;
    }
    // The newc field order is ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor,
    // rdevmajor, rdevminor, namesize and check.
    const uint32_t mode = field[1], uid = field[2], gid = field[3], size = field[6];
    const uint32_t rmajor = field[9], rminor = field[10], name_size = field[11];
    // The name size includes the terminating zero byte, so a valid name is never 0 bytes long.
    if (name_size == 0 || name_size > 4096) return bad("bad name size");
    size_t name_at = at + kHeaderSize;
    if (bytes.size() - name_at < name_size) return bad("truncated name");
    std::string_view name = bytes.substr(name_at, name_size);
    if (name.back() != '\0') return bad("name not terminated");
    name.remove_suffix(1);
    if (name.find('\0') != std::string_view::npos) return bad("name holds a zero byte");
    // Header and name are padded to 4 together. For "dev/null" (name size 9), 110 + 9 = 119, so
    // the data starts at offset 120.
    size_t data_at = at + pad4(kHeaderSize + name_size);
    // Subtracting rather than adding keeps data_at + size from overflowing.
    if (data_at > bytes.size() || bytes.size() - data_at < size) return bad("truncated data");
    at = data_at + pad4(size);
    // The last member may lack its trailing data padding, so the position is clamped to the end.
    if (at > bytes.size()) at = bytes.size();
    any = true;
    // A trailer still sets `any`, so an archive that holds only a trailer is not reported as
    // empty.
    if (name == kTrailer) continue;
    if (entries.size() >= kMaxInitramfsEntries) return bad("too many entries");
    InitramfsEntry e;
    if (!split_path(name, e)) return bad("path leaves the root: " + std::string(name));
    e.mode = mode;
    e.uid = uid;
    e.gid = gid;
    e.rdev = makedev(rmajor, rminor);
    switch (mode & S_IFMT) {
      case S_IFREG:
      case S_IFLNK:
        // Only regular files and links keep their data. The data bytes of other types are stepped
        // over.
        e.data = std::string(bytes.substr(data_at, size));
        if (S_ISLNK(mode) && (e.data.empty() || e.data.find('\0') != std::string::npos)) return bad("bad link target");
        break;
      case S_IFDIR:
      case S_IFCHR:
      case S_IFBLK:
      case S_IFIFO:
      case S_IFSOCK: break;
      default: return bad("unknown file type");
    }
    // Only "." or an equivalent path yields an empty name, and that entry must be a directory.
    if (e.name.empty() && !S_ISDIR(mode)) return bad("the root must be a directory");
    entries.push_back(std::move(e));
  }
  // This is reached for empty input and for input that holds only zero bytes.
  if (!any) return bad("empty archive");
  return entries;
}

}  // namespace verdanook::vzl::process
