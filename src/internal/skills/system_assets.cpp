/*
 * Builds the asset list from the generated entries on the first call; later calls return the same
 * list, so references to it stay valid.
 */
#include "internal/skills/system_assets.hpp"

#include "internal/skills/system_assets_data.hpp"

namespace internal::skills {

const std::vector<assets::Asset>& system_assets() {
  static const std::vector<assets::Asset> list = [] {
    std::vector<assets::Asset> out;
    for (const auto& entry : generated::kEntries) out.push_back({entry.path, entry.content});
    return out;
  }();
  return list;
}

std::string_view system_assets_fingerprint() { return generated::kFingerprint; }

}  // namespace internal::skills
