#pragma once
// Reading the chat model's enumerations back from their words.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace transport {

// The value whose word is `word` in a table of {word, value} cases (the tables internal::jsonx::enum_word
// writes from), or none.
template <class E, std::size_t N>
std::optional<E> word_case(std::string_view word,
                           const std::array<std::pair<std::string_view, E>, N>& cases) {
  for (const auto& [case_word, value] : cases)
    if (case_word == word) return value;
  return std::nullopt;
}

}  // namespace transport
