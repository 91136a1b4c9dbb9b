#include "model/sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/utf.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace model::sys {

platform::Task<bool> exists(std::string path) {
  co_return co_await platform::run_blocking([path]() -> bool {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw platform::OsError(errno, "stat", path);
  });
}

platform::Task<std::string> read_file(std::string path) {
  std::string bytes = co_await platform::run_blocking([path]() -> std::string {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw platform::OsError(errno, "open", path);
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        throw platform::OsError(err, "read", path);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  });
  co_return platform::utf::decode_strict(bytes);
}

std::string suite_root_for_workspace_root(std::string_view workspace_root) {
  return trelmont::ostrane::suite_root_for_workspace_root(workspace_root);
}

std::string state_dir(std::string_view suite_root) { return trelmont::ostrane::state_dir(suite_root); }

std::string product_artifact(std::string_view suite_root, std::string_view product, std::string_view relative) {
  return trelmont::ostrane::product_artifact(suite_root, product, relative);
}

}  // namespace model::sys
