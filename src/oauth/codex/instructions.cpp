#include "oauth/codex/instructions.hpp"

namespace oauth::codex {

std::string_view base_instructions() { return "You are a coding agent."; }

}  // namespace oauth::codex
