/*
 * Serves the generated entry table as a list of assets, built on first use and then shared by
 * reference, and passes on its fingerprint.
 */
#include "skills/system_assets.hpp"

#include "skills/system_assets_data.hpp"

namespace skills {

const std::vector<internal::assets::Asset>& system_assets() {
  static const std::vector<internal::assets::Asset> list = [] {
    std::vector<internal::assets::Asset> out;
    for (const auto& entry : generated::kEntries) out.push_back({entry.path, entry.content});
    return out;
  }();
  return list;
}

std::string_view system_assets_fingerprint() { return generated::kFingerprint; }

}  // namespace skills
