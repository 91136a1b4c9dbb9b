#pragma once
// The coding-agent instructions the Codex request sends as "instructions" when the chat request carries no
// system text.

#include <string_view>

namespace oauth::codex {

std::string_view base_instructions();

}  // namespace oauth::codex
