/*
 * Turns resource kinds and optional or listed texts into the JSON values used for resource
 * metadata.
 */
#include "tools/resources/metadata.hpp"

namespace tools::resources {

platform::json::value to_json(ResourceKind k) {
  switch (k) {
    case ResourceKind::File:
      return "File";
    case ResourceKind::Skill:
      return "Skill";
    case ResourceKind::Worktree:
      return "Worktree";
    case ResourceKind::Provider:
      return "Provider";
  }
  // Reached only when k holds none of the four enumerators, as after a cast.
  return nullptr;
}

platform::json::value wrapped(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  // An empty text still counts as present: it gives [""], not null.
  return platform::json::array{platform::json::value(*v)};
}

platform::json::array strings(const std::vector<std::string>& v) {
  platform::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace tools::resources
