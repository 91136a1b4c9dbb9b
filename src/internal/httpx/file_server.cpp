#include "internal/httpx/file_server.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "internal/httpx/router.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::httpx {

using platform::Task;
namespace bounds = trelmont::fsx::bounds;

std::string_view content_type_for(std::string_view extension) {
  if (extension == ".html") return "text/html";
  if (extension == ".css") return "text/css";
  if (extension == ".js") return "application/javascript";
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".gif") return "image/gif";
  return "application/octet-stream";
}

// `path` is `root` or below it, comparing whole components. Both are normalised; a root of "" is the working
// directory (a root of "." or "./" normalises to it), below which lies every relative path that does not
// climb out with "..".
static bool inside(std::string_view root, std::string_view path) {
  if (path == root) return true;
  if (root.empty()) return !path.starts_with("/") && path != ".." && !path.starts_with("../");
  if (root == "/") return path.starts_with("/");
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

namespace {

struct Served {
  std::string root;
  pino::Logger logger;
  Handler fallback;
};

Task<void> internal_error(const Served& s, ResponseWriter& writer, std::string_view path,
                          std::exception_ptr error) {
  // The client learns only that it failed; the operating system's details go to the log.
  boost::json::object fields;
  fields["path"] = path;
  fields["error"] = platform::error_text(error);
  co_await s.logger.error("static file failed", std::move(fields));
  writer.write_header(500, "Internal Server Error");
  co_await writer.write("Internal Server Error");
}

// The outcome of opening a file below the root: its bytes, "not there" (missing, no regular file, or a
// path that leaves the root), or the operating system's failure.
struct Opened {
  bool found = false;
  std::string bytes;
  std::exception_ptr failure;
};

// `relative` opened from `root_fd` with every step kept beneath it; -1 with errno (ENOSYS: no openat2).
int openat2_beneath(int root_fd, const std::string& relative, std::uint64_t extra) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | extra;
  return static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A link whose target is absolute (or climbs out and back in) is refused by the kernel's beneath rule; it
// is served when its resolved file lies inside the resolved root, opened again by that resolved name with no
// link followed, so a component swapped in the meantime fails the open instead of leading elsewhere.
int open_through_links(const std::string& root, int root_fd, const std::string& relative) {
  char real_root[PATH_MAX], real[PATH_MAX];
  std::string full = (root.empty() ? std::string(".") : root) + "/" + relative;
  if (!::realpath(root.empty() ? "." : root.c_str(), real_root) || !::realpath(full.c_str(), real)) return -1;
  std::string_view r(real_root), f(real);
  std::string_view rest;
  if (r == "/") {
    rest = f.substr(1);
  } else if (f.size() > r.size() && f.starts_with(r) && f[r.size()] == '/') {
    rest = f.substr(r.size() + 1);
  } else {
    errno = EXDEV;
    return -1;
  }
  return openat2_beneath(root_fd, std::string(rest), RESOLVE_NO_SYMLINKS);
}

int open_beneath(const std::string& root, int root_fd, const std::string& relative) {
  int fd = openat2_beneath(root_fd, relative, 0);
  if (fd >= 0 || errno != ENOSYS) {
    if (fd < 0 && errno == EXDEV) return open_through_links(root, root_fd, relative);
    return fd;
  }
  // Without openat2: walk the components from the root, following no symbolic link at all.
  int dir = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return -1;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = relative.find('/', from);
    std::string part = relative.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    bool last = slash == std::string::npos;
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
    int next = part == ".." ? (errno = EXDEV, -1) : ::openat(dir, part.c_str(), flags);
    int saved = errno;
    ::close(dir);
    errno = saved;
    if (next < 0 || last) return next;
    dir = next;
    from = slash + 1;
  }
}

// Opens `relative` (normalised, inside the root) from a descriptor of the root, so no component can be
// swapped for a link out of it between a check and the open, and reads the descriptor that was checked.
Opened open_and_read(const std::string& root, const std::string& relative) {
  Opened out;
  auto os_failure = [&](const char* op) {
    // The error names the path without a query string, which may carry what does not belong in a log.
    out.failure =
        std::make_exception_ptr(platform::OsError(errno, op, relative.substr(0, relative.find('?'))));
  };
  int root_fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    os_failure("open");
    return out;
  }
  int fd = open_beneath(root, root_fd, relative);
  int open_errno = errno;
  ::close(root_fd);
  if (fd < 0) {
    errno = open_errno;
    // Missing, below a file, a link out of the root or one that is not followed: not there.
    if (errno != ENOENT && errno != ENOTDIR && errno != EXDEV && errno != ELOOP) os_failure("open");
    return out;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    os_failure("fstat");
  } else if (S_ISREG(st.st_mode)) {
    // Refused past the served-page bound before anything is read, and never more than it taken in (a file
    // may grow meanwhile), so a planted sparse file cannot fill the server's memory.
    const std::string shown = relative.substr(0, relative.find('?'));
    try {
      if (static_cast<std::uint64_t>(st.st_size) > bounds::kServedPageBytes)
        throw bounds::larger_than(shown, bounds::kServedPageBytes);
      out.bytes = trelmont::fsx::read_descriptor(fd, shown, bounds::kServedPageBytes);
      out.found = true;
    } catch (const platform::OsError&) {
      out.failure = std::current_exception();
    }
  }
  ::close(fd);
  return out;
}

Task<void> serve_file(std::shared_ptr<const Served> s, Request& request, ResponseWriter& writer) {
  if (request.method != Method::Get) {
    writer.write_header(405, "Method Not Allowed");
    co_return;
  }
  std::string_view target = request.path;
  std::string relative;
  if (target == "/") {
    relative = "index.html";
  } else if (target.empty() || target.front() != '/') {
    writer.write_header(400, "Bad Request");
    co_return;
  } else {
    relative = std::string(target.substr(1));
  }
  std::string root = trelmont::pathx::normalize(s->root);
  std::string joined = trelmont::pathx::join(s->root, relative);
  if (!inside(root, joined) || joined == root) {
    co_await s->fallback(request, writer);
    co_return;
  }
  // The name below the root, without the root's own components.
  std::string below = root.empty() ? joined : joined.substr(root == "/" ? 1 : root.size() + 1);
  // Logs name the path alone: a query string may carry what does not belong in a log.
  std::string logged = trelmont::pathx::join(s->root, relative.substr(0, relative.find('?')));
  Opened file = co_await platform::run_blocking([&] { return open_and_read(s->root, below); });
  if (file.failure) {
    co_await internal_error(*s, writer, logged, file.failure);
    co_return;
  }
  if (!file.found) {
    co_await s->fallback(request, writer);
    co_return;
  }
  writer.header.set("Content-Type", content_type_for(trelmont::pathx::ext(joined)));
  writer.write_header(200, "OK");
  co_await writer.write_once(file.bytes);
}

}  // namespace

FileServer::FileServer(std::string root, pino::Logger logger)
    : root_(std::move(root)), logger_(std::move(logger)) {}

Handler FileServer::handler() const { return with_fallback(not_found); }

Handler FileServer::with_fallback(Handler fallback) const {
  auto served = std::make_shared<const Served>(Served{root_, logger_, std::move(fallback)});
  return [served](Request& request, ResponseWriter& writer) -> Task<void> {
    return serve_file(served, request, writer);
  };
}

Task<void> FileServer::handle(Request& request, ResponseWriter& writer) const {
  co_await handler()(request, writer);
}

}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
