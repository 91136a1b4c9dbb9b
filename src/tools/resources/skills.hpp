#pragma once
// The skills the resource tools list and read: one loader over the home's and the project's skills.

#include <memory>
#include <optional>
#include <string>

#include "platform/loop/async.hpp"
#include "skills/loader.hpp"

namespace tools::resources {

// A loader over `home`'s and `root`'s skills, loaded, logging to the console as `log_name`. Raises
// platform::Failure "failed to initialize skill loader: <why>" when the loader cannot be made (no home),
// and what loading raises.
platform::Task<std::unique_ptr<skills::Loader>> loaded_skills(std::string root,
                                                              std::optional<std::string> home,
                                                              std::string log_name);

}  // namespace tools::resources
