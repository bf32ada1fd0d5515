// Reads a tar stream entry by entry, for an importer that trusts nothing in
// it: header blocks must carry a valid checksum and sizes a valid number,
// and metadata entries are bounded before any of their bytes are read.
//
// GNU long names ('L'), long link names ('K') and pax extended headers ('x')
// are consumed here and apply to the next entry: the pax "path" and "size"
// records override the long name and the header's own name and size. Each
// metadata entry counts against the import totals and may hold at most
// kMaxLongNameBytes ('L', 'K') or kMaxPaxHeaderBytes ('x'); a larger one is
// refused before it is read. Every other entry, of any type, is returned to
// the caller with its raw type byte, name bytes and size.
//
// The archive ends at the end of input on a block boundary, or at the first
// zero block, after which at most one more block is read: input past the end
// marker is left alone. End of input anywhere else, a read failure and a
// malformed header are Io errors; a metadata entry past its limit is the
// Archive fault "archive exceeds the import limit".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/os_error.h"
#include "core/store.h"
#include "workspace/archive_limits.h"
#include "workspace/error.h"
#include "workspace/tar_format.h"

namespace verdanook::workspace {

struct TarEntry {
  char type = 0;     // the header's type byte
  std::string name;  // raw bytes, as the archive gives them
  uint64_t size = 0;
};

class TarReader {
 public:
  TarReader(core::ObjectStore::Reader& input, ImportTotals& totals) : input_(input), totals_(totals) {}
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // Skips what is left of the current entry, then returns the next one, or
  // nullopt at the end of the archive.
  WorkspaceResult<std::optional<TarEntry>> next();

  // The current entry's data, read whole (the caller bounds its size).
  WorkspaceResult<std::string> read_data();
  // The current entry's data as a stream of exactly its size; end of input
  // before that is an error. A failure is also kept in stream_failure().
  core::ObjectStore::Reader& data() { return data_; }
  // The failure the input gave, if any: a store operation reading data()
  // that fails for this reason failed because of the stream.
  const std::optional<common::IoError>& stream_failure() const { return stream_failure_; }

 private:
  class Data final : public core::ObjectStore::Reader {
   public:
    explicit Data(TarReader& owner) : owner_(owner) {}
    std::expected<size_t, common::IoError> read(char* buffer, size_t size) override;

   private:
    TarReader& owner_;
  };

  // Reads exactly `size` bytes; end of input first is an error.
  std::expected<void, common::IoError> read_exact(char* buffer, size_t size);
  // Reads up to `size` bytes, stopping only at end of input; returns the count.
  std::expected<size_t, common::IoError> read_up_to(char* buffer, size_t size);
  std::expected<void, common::IoError> skip(uint64_t size);
  std::unexpected<WorkspaceError> fail(common::IoError error);

  core::ObjectStore::Reader& input_;
  ImportTotals& totals_;
  Data data_{*this};
  uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  uint64_t padding_ = 0;    // zero bytes after them
  bool ended_ = false;
  std::optional<common::IoError> stream_failure_;
};

}  // namespace verdanook::workspace
