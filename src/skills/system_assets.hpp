#pragma once
// The built-in system skill "didaror-agent-guide": its eight files, compiled into the program, and the
// fingerprint that identifies exactly this list (64 lower-case hexadecimal digits, derived when the program
// is built from every entry's path and text).

#include <string_view>
#include <vector>

#include "internal/assets/assets.hpp"

namespace skills {

// The files in install order, all inside "didaror-agent-guide/". The texts are program constants.
const std::vector<internal::assets::Asset>& system_assets();
std::string_view system_assets_fingerprint();

}  // namespace skills
