/*
 * Creates a small git repository that may hold a symbolic link, clones it with real git, and takes
 * snapshots of folders for comparison. clone_with_link prepares the files and the git identity
 * first, then runs the git steps in order and throws at the first that fails.
 */
#include "support/cloned_project.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

void clone_with_link(const std::string& origin, const std::string& clone, const std::string& link,
                     const std::string& target, RunOptions options) {
  fs::create_directories(origin);
  write_file(origin + "/README", "project\n");
  if (!link.empty()) {
    fs::create_directories(fs::path(origin + "/" + link).parent_path());
    fs::create_symlink(target, origin + "/" + link);
  }
  // Keeps the machine's system-wide git settings from affecting the result.
  options.env["GIT_CONFIG_NOSYSTEM"] = "1";
  // The commit's author: the user identity of the temporary HOME git is given.
  if (auto home = options.env.find("HOME"); home != options.env.end() && home->second) {
    fs::create_directories(*home->second);
    if (!fs::exists(*home->second + "/.gitconfig"))
      write_file(*home->second + "/.gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n");
  }
  const std::vector<std::vector<std::string>> steps{{"git", "-C", origin, "init", "-q"},
                                                    {"git", "-C", origin, "add", "-A"},
                                                    {"git", "-C", origin, "commit", "-q", "-m", "project"},
                                                    {"git", "clone", "-q", origin, clone}};
  // The clone's parent folder is the working directory of every step, so it must exist before the
  // first one runs.
  fs::create_directories(fs::path(clone).parent_path());
  options.cwd = fs::path(clone).parent_path().string();
  for (const auto& step : steps) {
    auto r = run(step, options);
    if (r.status != 0) {
      std::string said;
      for (const auto& word : step) said += (said.empty() ? "" : " ") + word;
      throw std::runtime_error(said + " failed: " + r.err);
    }
  }
  // Git can check a link out as a plain file, depending on its settings. is_symlink looks at the
  // entry itself, so a link with a missing target still passes.
  if (!link.empty() && !fs::is_symlink(clone + "/" + link))
    throw std::runtime_error("the clone holds no link " + link);
}

std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // is_directory follows links, so a link to a folder is recorded as "/" although the iterator
  // does not enter it.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[e.path().string()] = e.is_directory() ? "/" : read_file(e.path().string());
  return out;
}

}  // namespace testsupport
