#include "oauth/browser.hpp"

#include "trelmont/spawn/spawn.hpp"

namespace oauth {

platform::Task<bool> open_browser(std::string url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) co_return false;
  bool opened = false;
  (void)co_await platform::failure_of([&]() -> platform::Task<void> {
    // The browser is the user's: it stays open after the login, and after this program.
    auto done = co_await trelmont::spawn::spawn(
        "xdg-open", {url}, {.stdin = "", .timeout = 10000, .outlives = platform::process::Outlives::Browser});
    opened = done.status == 0;
  });
  co_return opened;
}

BrowserOpener& browser_opener() {
  static BrowserOpener opener = [](std::string url) { return open_browser(std::move(url)); };
  return opener;
}

}  // namespace oauth
