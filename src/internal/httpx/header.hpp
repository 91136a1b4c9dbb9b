#pragma once
// The response header map of a handler: insertion-ordered, names compared exactly (case-sensitively).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace internal::httpx {

class Header {
 public:
  using Entry = std::pair<std::string, std::string>;
  // Sets one header; a present name keeps its place and gets the new value.
  void set(std::string_view name, std::string_view value);
  // Merges `other` in: its entries replace same-named ones, new names are appended in its order.
  void config(const Header& other);
  std::optional<std::string_view> get(std::string_view name) const;
  void remove(std::string_view name);
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace internal::httpx
