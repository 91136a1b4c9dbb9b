#include "trelmont/fsx/confine.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/text/utf.hpp"

namespace trelmont::fsx {

namespace {

std::optional<std::string> realpath_of(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Split points of the path: the byte offsets after which a prefix ends ("/a/b/c" gives "/a", "/a/b", ...).
std::vector<std::size_t> component_ends(const std::string& path) {
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') continue;
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    ends.push_back(end);
    i = end;
  }
  return ends;
}

bool exists_no_follow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> resolve_existing_prefix(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::string start = path.empty() || path[0] != '/' ? "." : "/";
  std::vector<std::size_t> ends = component_ends(path);
  // The longest prefix that exists as an entry (a link counts, dangling or not).
  std::size_t existing = 0;
  while (existing < ends.size() && exists_no_follow(path.substr(0, ends[existing]))) ++existing;
  std::string prefix = existing == 0 ? start : path.substr(0, ends[existing - 1]);
  std::optional<std::string> resolved = realpath_of(prefix);
  if (!resolved) return std::nullopt;
  std::string out = platform::utf::decode_lossy(*resolved);
  std::size_t rest = existing == 0 ? 0 : ends[existing - 1];
  for (std::size_t i = rest; i < path.size(); ++i) {
    if (path[i] == '/') continue;
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    // Below a missing entry a ".." would be resolved by the system against whatever gets created there
    // later; no caller needs one, so such a path is not resolved at all.
    if (path.compare(i, end - i, "..") == 0) return std::nullopt;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(path, i, end - i);
    i = end;
  }
  return out;
}

bool is_within_text(const std::string& root, const std::string& path) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

bool stays_within_blocking(const std::string& root, const std::string& path) {
  std::optional<std::string> real_root = resolve_existing_prefix(root);
  if (!real_root) return false;
  std::optional<std::string> real_path = resolve_existing_prefix(path);
  if (!real_path) return false;
  return is_within_text(*real_root, *real_path);
}

platform::Task<bool> stays_within(std::string root, std::string path) {
  co_return co_await platform::run_blocking([&] { return stays_within_blocking(root, path); });
}

}  // namespace trelmont::fsx
