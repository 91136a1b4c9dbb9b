#pragma once
// Opening a login page in the user's browser.

#include <functional>
#include <string>

#include "platform/loop/async.hpp"

namespace oauth {

// Opens `url` with xdg-open and waits for it (at most 10 s). Only http and https URLs are opened, so a page
// address from a server can never run a program or open a local file. Returns whether a browser was asked
// to open the page; false when the URL is refused, xdg-open is missing or ends with a failure. Never raises
// except on cancellation: the caller has printed the URL for the user anyway.
platform::Task<bool> open_browser(std::string url);

// The opener the logins call: open_browser unless replaced (tests put in one that opens nothing).
using BrowserOpener = std::function<platform::Task<bool>(std::string)>;
BrowserOpener& browser_opener();

}  // namespace oauth
