#include "model/sys.hpp"



#include "trelmont/fsx/fsx.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace model::sys {

platform::Task<bool> exists(std::string path) { co_return co_await trelmont::fsx::exists(std::move(path)); }

platform::Task<std::string> read_file(std::string path) {
  co_return co_await trelmont::fsx::read_file(std::move(path));
}

std::string suite_root_for_workspace_root(std::string_view workspace_root) {
  return trelmont::ostrane::suite_root_for_workspace_root(workspace_root);
}

std::string state_dir(std::string_view suite_root) { return trelmont::ostrane::state_dir(suite_root); }

std::string product_artifact(std::string_view suite_root, std::string_view product, std::string_view relative) {
  return trelmont::ostrane::product_artifact(suite_root, product, relative);
}

}  // namespace model::sys
