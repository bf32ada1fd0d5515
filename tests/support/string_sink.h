// A workspace byte sink that keeps what is written in memory, for tests of
// the archive and tar writers.
#pragma once

#include <string>

#include "workspace/stream.h"

namespace verdanook::testing {

class StringSink final : public workspace::ByteSink {
 public:
  using ByteSink::write_all;
  std::expected<void, common::IoError> write_all(const char* data, size_t size) override {
    bytes.append(data, size);
    return {};
  }

  std::string bytes;
};

}  // namespace verdanook::testing
