#include "oauth/credential_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/utf.hpp"

namespace oauth {

namespace {

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void make_dirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw platform::OsError(ENOTDIR, "mkdir", dir);
  }
  if (dir != "/" && dir != ".") make_dirs(parent_of(dir));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw platform::OsError(errno, "mkdir", dir);
}

void write_all(int fd, const std::string& content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw platform::OsError(errno, "write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

platform::Task<bool> file_exists_as_regular(std::string path) {
  co_return co_await platform::run_blocking([path] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return false;
      throw platform::OsError(errno, "stat", path);
    }
    return S_ISREG(st.st_mode);
  });
}

platform::Task<std::string> read_text_file(std::string path) {
  std::string bytes = co_await platform::run_blocking([path] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw platform::OsError(errno, "open", path);
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        throw platform::OsError(e, "read", path);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  });
  co_return platform::utf::decode_strict(bytes);
}

platform::Task<void> write_credential_file(std::string path, std::string content) {
  co_await platform::run_blocking([path, content] {
    make_dirs(parent_of(path));
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw platform::OsError(errno, "open", tmp);
    try {
      if (::fchmod(fd, 0600) != 0) throw platform::OsError(errno, "fchmod", tmp);
      write_all(fd, content, tmp);
      if (::fsync(fd) != 0) throw platform::OsError(errno, "fsync", tmp);
    } catch (...) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      throw platform::OsError(e, "rename", path);
    }
  });
}

platform::Task<std::optional<std::int64_t>> modification_seconds(std::string path) {
  co_return co_await platform::run_blocking([path]() -> std::optional<std::int64_t> {
    struct stat st {};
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
