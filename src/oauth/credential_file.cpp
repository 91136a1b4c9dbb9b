#include "oauth/credential_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/json/value.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace oauth {

std::string credential_home() {
  std::string home;
  try {
    home = trelmont::os::home();
  } catch (const trelmont::os::NoHome& e) {
    throw platform::Failure("Failed to get home directory: " + e.why());
  } catch (const std::exception& e) {
    platform::terminal::say(stdout, std::string("ERROR in @os.home(): ") + platform::error_text(e));
    throw platform::Failure("Failed to get home directory");
  }
  // An empty home would make every credential path relative, so the working directory would become the
  // credential store (a file planted there read and its token sent, logins saved there).
  if (home.empty()) throw platform::Failure("Failed to get home directory: HOME is empty");
  return home;
}

std::string credential_path_for_workspace_root(const std::string& workspace_root,
                                               std::string_view file_name) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(workspace_root),
                                             "tarnwick", "credentials/" + std::string(file_name));
}

platform::Task<bool> holds_login(std::string path) {
  if (!co_await file_exists_as_regular(path)) co_return false;
  std::optional<std::string> text;
  if (co_await platform::failure_of(read_text_file(path), text)) co_return true;
  const auto doc = platform::json::parse_or_none(*text);
  co_return !(doc && doc->is_object() && doc->get_object().empty());
}

platform::Task<bool> remove_login(std::string path) {
  if (!co_await holds_login(path)) co_return false;
  // Removing the user's own link would leave the tokens where it led, in a checkout that is committed and
  // pushed: that file is emptied instead, as the settings file a link names is written there.
  const bool emptied = co_await platform::run_blocking([&] {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return trelmont::fsx::replace_home_link_target_now(path, kNoLogin, 0600);
  });
  if (!emptied) co_await remove_file(path);
  co_return true;
}

void require_credential_root(const std::string& root) {
  if (root.empty()) throw platform::Failure("Failed to get home directory: HOME is empty");
}

platform::Task<bool> file_exists_as_regular(std::string path) {
  co_return co_await platform::run_blocking([path] {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      throw platform::OsError(errno, "stat", path);
    }
    return S_ISREG(st.st_mode);
  });
}

platform::Task<std::string> read_text_file(std::string path) {
  co_return trelmont::fsx::as_text(
      co_await trelmont::fsx::read_product_file(std::move(path), trelmont::fsx::bounds::kSettingsFileBytes));
}

platform::Task<void> write_credential_file(std::string path, std::string content) {
  co_await trelmont::fsx::write_state_credential_file(std::move(path), std::move(content));
}

platform::Task<std::optional<std::int64_t>> modification_seconds(std::string path) {
  co_return co_await platform::run_blocking([path]() -> std::optional<std::int64_t> {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
  });
}

platform::Task<void> remove_file(std::string path) {
  co_await platform::run_blocking([path] {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw platform::OsError(errno, "unlink", path);
  });
}

}  // namespace oauth
