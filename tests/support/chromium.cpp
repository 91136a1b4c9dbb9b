/*
 * Finds an installed Chromium and builds the command line that makes it print a page's DOM.
 * Nothing is launched here: the caller passes the path from chromium_path to chromium_dump_dom,
 * adds the URL as the last word and runs the result.
 */
#include "support/chromium.hpp"

#include <unistd.h>

#include <filesystem>

namespace testsupport {

std::string chromium_path() {
  for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (std::filesystem::exists(c)) return c;
  return "";
}

std::vector<std::string> chromium_dump_dom(const std::string& chromium, const std::string& profile_dir,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_dir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("--dump-dom");
  // Decided by the effective user id, so the sandbox stays on for ordinary users.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  return argv;
}

}  // namespace testsupport
