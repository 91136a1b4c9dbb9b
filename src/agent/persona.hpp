#pragma once
// The built-in persona prompt: the agent host's system prompt begins with it, and so does the default system
// prompt of a job's analysis step.

#include <string_view>

namespace agent {

std::string_view persona_prompt();

}  // namespace agent
