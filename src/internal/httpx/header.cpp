/*
 * Keeps headers in a vector searched front to back; `set` overwrites a match, so names stay unique
 * and `get` can stop at the first hit.
 */
#include "internal/httpx/header.hpp"

#include <algorithm>

namespace internal::httpx {

void Header::set(std::string_view name, std::string_view value) {
  for (auto& [n, v] : entries_) {
    if (n == name) {
      v = std::string(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

void Header::config(const Header& other) {
  for (const auto& [n, v] : other.entries_) set(n, v);
}

// The view points into the stored entry, so a later `set` or `remove` can invalidate it.
std::optional<std::string_view> Header::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

void Header::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == name; });
}

}  // namespace internal::httpx
