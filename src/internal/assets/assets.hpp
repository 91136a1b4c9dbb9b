#pragma once
// Installing a fixed set of files (the built-in skill) into a directory, identified by a fingerprint kept in
// a marker file inside that directory. While the marker holds the fingerprint the directory is left alone,
// user edits included; otherwise the directory is removed as a whole and written again.

#include <string>
#include <string_view>
#include <vector>

#include "internal/pino/logger.hpp"
#include "platform/loop/async.hpp"

namespace internal::assets {

// One file to install. Both views must stay valid for the whole installation (the built-in texts are
// constants of the program).
struct Asset {
  std::string_view path;     // relative to the target directory, "/"-separated, may hold subdirectories
  std::string_view content;  // written as it is (UTF-8, nothing added or removed)
};

// Makes `target` (an absolute path) hold `assets`, with the marker `marker_name` in it holding `fingerprint`
// and a line feed (0644):
//   - an empty asset list: nothing is read or written;
//   - `target` exists and the marker, trimmed of spaces, tabs, carriage returns and line feeds, equals the
//     fingerprint: nothing is touched (one existence check and one small read);
//   - otherwise the installer takes the lock file `target` + ".lock" (created with its missing ancestors;
//     waiting up to a minute for another process, and queueing behind the other tasks of this process),
//     decides again (another installer may have finished meanwhile), and then an existing `target` is
//     removed with everything in it (symbolic links inside are removed, never followed), created again with
//     its missing ancestors, and every entry written (0644, with its directories). The marker is written
//     last and only when every entry was written, so a partial installation is tried again at the next call.
// File-system failures of the installation are Warn records on `logger` ("Failed to remove assets directory
// '...': ", "Failed to create assets directory '...': ", "Failed to create asset directory '...': ",
// "Failed to write asset '...': ", "Failed to write assets marker '...': " followed by the error's text);
// a failure to create `target` ends the installation there. Raised: only the failure of the existence check
// of `target` and a failure of the logger.
platform::Task<void> install_assets(std::string target, std::vector<Asset> assets, std::string fingerprint,
                                    std::string marker_name, pino::Logger logger);

}  // namespace internal::assets
