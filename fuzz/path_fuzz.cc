// Path components and the checks built on them (safe relative paths, parent,
// file name) agree with each other for any input: joining the components and
// splitting again gives them back, a safe relative path has only normal
// components, and a parent is the path without its last component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/path_components.h"
#include "core/repository.h"

namespace common = verdanook::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto parts = common::path_components(path);
  const std::string joined = common::join_components(parts);
  if (common::path_components(joined) != parts) std::abort();

  bool normal = !parts.empty();
  for (const auto& c : parts) normal = normal && c.kind == common::ComponentKind::Normal;
  if (common::all_normal_components(path) != (normal && !path.empty())) std::abort();

  const auto parent = common::parent_path(path);
  if (parent) {
    auto expected = parts;
    expected.pop_back();
    if (common::path_components(*parent) != expected) std::abort();
    const auto opened = verdanook::core::parent_directory(path);
    if (!opened || (parent->empty() ? *opened != "." : *opened != *parent)) std::abort();
  } else if (!parts.empty() && parts.back().kind != common::ComponentKind::Root) {
    std::abort();
  }
  const auto name = common::file_name(path);
  if (name.has_value() != (!parts.empty() && parts.back().kind == common::ComponentKind::Normal)) std::abort();
  if (name && common::join_components({{common::ComponentKind::Normal, *name}}) != *name) std::abort();
  return 0;
}
