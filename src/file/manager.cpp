#include "file/manager.hpp"

#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/confine.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace file {

namespace pathx = trelmont::pathx;

namespace {

// A relative root ("." or "work/ws") is taken from the working directory: normalised lexically alone it
// could fold to "" and then hold no relative path at all.
std::string absolute_root(const std::string& root) {
  if (pathx::is_absolute(root)) return pathx::normalize(root);
  try {
    return pathx::normalize(pathx::resolve(root));
  } catch (const std::exception&) {
    return pathx::normalize(root);
  }
}

}  // namespace

Manager::Manager(const std::string& root) : root_(absolute_root(root)) {}

Manager manager(const std::string& root) { return Manager(root); }

std::optional<std::string> Manager::resolve_scoped(const std::string& path) const {
  std::string joined = pathx::is_absolute(path) ? pathx::normalize(path) : pathx::join(root_, path);
  if (trelmont::fsx::is_within_text(root_, joined)) return joined;
  return std::nullopt;
}

std::optional<std::string> Manager::relative_scoped(const std::string& path) const {
  std::optional<std::string> scoped = resolve_scoped(path);
  if (!scoped) return std::nullopt;
  if (*scoped == root_) return std::string();
  return scoped->substr(root_ == "/" ? 1 : root_.size() + 1);
}

platform::Task<std::optional<std::string>> Manager::resolve_confined(std::string path) const {
  std::optional<std::string> scoped = resolve_scoped(path);
  if (!scoped) co_return std::nullopt;
  std::optional<std::string> relative = relative_scoped(*scoped);
  const std::string& root = root_;
  bool outside = co_await platform::run_blocking([&] {
    try {
      return trelmont::fsx::Beneath(root).leads_outside(*relative);
    } catch (const std::exception&) {
      return true;  // the root itself cannot be opened: nothing is confined below it
    }
  });
  if (outside) co_return std::nullopt;
  co_return scoped;
}

}  // namespace file
