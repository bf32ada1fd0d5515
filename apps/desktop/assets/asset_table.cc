/*
 * Builds, on first use, a path-sorted table of the embedded files from the generated raw list, and
 * answers lookups by binary search. lookup_asset tries the exact path, then the path plus ".html",
 * then the index page.
 */
#include "apps/desktop/assets/asset_table.h"

#include <algorithm>
#include <string>
#include <vector>

namespace verdanook::desktop {

std::span<const Asset> assets() {
  static const std::vector<Asset> table = [] {
    std::vector<Asset> out;
    out.reserve(generated::kRawAssetCount);
    for (std::size_t i = 0; i < generated::kRawAssetCount; ++i) {
      const generated::RawAsset& raw = generated::kRawAssets[i];
      out.push_back({raw.path, raw.mime, {raw.begin, static_cast<std::size_t>(raw.end - raw.begin)}});
    }
    // The lookups below use lower_bound, which is only correct because this sort puts the table in
    // path order.
    std::ranges::sort(out, {}, &Asset::path);
    return out;
  }();
  return table;
}

const Asset* find_asset(std::string_view path) {
  auto table = assets();
  auto it = std::ranges::lower_bound(table, path, {}, &Asset::path);
  // lower_bound returns the first entry not less than path; the equality check turns a near miss
  // such as "/a" for "/ab" into nullptr.
  return it != table.end() && it->path == path ? &*it : nullptr;
}

const Asset& lookup_asset(std::string_view path) {
  if (const Asset* exact = find_asset(path)) return *exact;
  if (const Asset* page = find_asset(std::string(path) + ".html")) return *page;
  // The build always has index.html (the embedding step refuses one without).
  return *find_asset("/index.html");
}

}  // namespace verdanook::desktop
