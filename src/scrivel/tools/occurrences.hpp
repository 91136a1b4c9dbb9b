#pragma once
// Search and replace of a literal text, as the edit and patch tools do it: every occurrence, left to right,
// none overlapping the one before.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scrivel {

// The offsets of the occurrences of `needle` (not empty) in `text`.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view needle);
// `text` with the `needle_size` characters at each offset of `at` (as occurrences gives them) replaced by
// `replacement`.
std::string replace_occurrences(std::string_view text, const std::vector<std::size_t>& at,
                                std::size_t needle_size, std::string_view replacement);

}  // namespace scrivel
