/*
 * Finds executables on PATH and then in a fixed list of folders, and words the reason when some
 * are absent. missing_tools puts each name through system_tool, and both use the same folder list,
 * so the message names the fixed folders that were searched.
 */
#include "support/system_tools.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace testsupport {

namespace {

// The folders beside PATH where the system keeps its administrator's programs.
constexpr const char* kSystemFolders[] = {"/usr/local/sbin", "/usr/sbin", "/sbin"};

bool executable_file(const std::string& path) {
  // With an error code, a path that cannot be examined counts as no file instead of throwing. The
  // file type is checked because a folder can pass X_OK as well.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string system_tool(const std::string& name) {
  // A name with a slash is taken as a path and not searched for.
  if (name.find('/') != std::string::npos) return executable_file(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const auto end = folders.find(':');
    const std::string_view folder = folders.substr(0, end);
    // An empty entry of PATH is the working folder, which names no program of the system.
    if (!folder.empty()) {
      const std::string candidate = std::string(folder) + "/" + name;
      if (executable_file(candidate)) return candidate;
    }
    // The last entry has no colon, so the rest becomes empty and the loop ends. "/a::/b" is walked
    // as "/a", an empty entry and "/b".
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
  }
  for (const char* folder : kSystemFolders) {
    const std::string candidate = std::string(folder) + "/" + name;
    if (executable_file(candidate)) return candidate;
  }
  return "";
}

std::string missing_tools(const std::vector<std::string>& names) {
  std::string missing;
  int count = 0;
  for (const auto& name : names) {
    if (!system_tool(name).empty()) continue;
    missing += (missing.empty() ? "" : ", ") + name;
    ++count;
  }
  if (missing.empty()) return "";
  std::string where;
  for (const char* folder : kSystemFolders) where += std::string(where.empty() ? "" : ", ") + folder;
  // Two absent tools read "useradd, setfacl are not installed", a single one "useradd is not
  // installed".
  return missing + (count == 1 ? " is" : " are") + " not installed (looked on PATH and in " + where + ")";
}

}  // namespace testsupport
