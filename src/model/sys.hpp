#pragma once
// The few file-system and suite-layout operations the model and plugin packages use, in one place, so the
// loaders read them through one seam.

#include <string>
#include <string_view>

#include "platform/async.hpp"

namespace model::sys {

// True when anything exists at the path; absence (ENOENT) gives false; any other error (ENOTDIR, EACCES, ...)
// is raised.
platform::Task<bool> exists(std::string path);
// The whole file as strictly decoded UTF-8; raises the OS error or the decoding error.
platform::Task<std::string> read_file(std::string path);

// Suite layout.
std::string suite_root_for_workspace_root(std::string_view workspace_root);
std::string state_dir(std::string_view suite_root);
std::string product_artifact(std::string_view suite_root, std::string_view product, std::string_view relative);

}  // namespace model::sys
