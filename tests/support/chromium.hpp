#pragma once
// A headless Chromium for the tests that load a page in a real browser.

#include <string>
#include <vector>

namespace testsupport {

// The installed Chromium, the first of /usr/bin/chromium and /usr/bin/chromium-browser that exists; empty
// when neither does.
std::string chromium_path();

// The command line of `chromium` printing a page's DOM: headless, with no GPU, QUIC, first-run pages,
// background networking, component updates or sync, its profile in `profile_dir`, the `extra` flags, and
// without the sandbox when run as root (which it refuses otherwise). The caller appends the page's URL.
std::vector<std::string> chromium_dump_dom(const std::string& chromium, const std::string& profile_dir,
                                           const std::vector<std::string>& extra = {});

}  // namespace testsupport
