#include "internal/httpx/file_server.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/httpx/html.hpp"
#include "internal/httpx/router.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::httpx {

using platform::Task;
namespace bounds = trelmont::fsx::bounds;
namespace fsx = trelmont::fsx;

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

// The file read through the file layer's open beneath the root: every step of the name is kept beneath the
// root's descriptor (a rename elsewhere racing the lookup is retried there), and the descriptor that was
// checked to be a regular file within the bound is the one read.
ServedFile read_beneath(const std::string& root, const std::string& relative) {
  ServedFile out;
  try {
    // A root that is not there holds no file either.
    fsx::Beneath folder(root.empty() ? "." : root);
    out.bytes = folder.read_regular(relative, bounds::kServedPageBytes);
    out.kind = ServedFile::Kind::Found;
  } catch (const platform::OsError& e) {
    const int code = e.code();
    if (fsx::is_outside(e)) {
      out.kind = ServedFile::Kind::Outside;
    } else if (code == ENOENT || code == ENOTDIR || code == ELOOP || code == EISDIR) {
      // Missing, below a file, a link swapped in meanwhile (never followed), or a folder: not there.
      out.kind = ServedFile::Kind::Missing;
    } else if (auto reason = bounds::refusal_reason(e)) {
      out.kind = ServedFile::Kind::Refused;
      out.reason = std::move(*reason);
    } else {
      // The system's words without the path the failure carries: the log names the file by its path
      // field alone (the name read may hold a query string).
      out.kind = ServedFile::Kind::Failed;
      out.failure = e.operation() + ": " + std::strerror(code);
    }
  }
  return out;
}

struct Served {
  std::string root;
  pino::Logger logger;
  Handler fallback;
};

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
  ServedFile file = co_await read_served_file(root, below);
  switch (file.kind) {
    case ServedFile::Kind::Found:
      writer.header.set("Content-Type", content_type_for(trelmont::pathx::ext(joined)));
      writer.write_header(200, "OK");
      co_await writer.write_once(file.bytes);
      co_return;
    case ServedFile::Kind::Missing:
    case ServedFile::Kind::Outside:
      co_await s->fallback(request, writer);
      co_return;
    case ServedFile::Kind::Refused:
    case ServedFile::Kind::Failed:
      // Logs name the path alone: a query string may carry what does not belong in a log.
      co_await answer_unserved(file, trelmont::pathx::join(s->root, relative.substr(0, relative.find('?'))),
                               s->logger, writer);
      co_return;
  }
}

}  // namespace

Task<ServedFile> read_served_file(std::string root, std::string relative) {
  ServedFile file = co_await platform::run_blocking([&] { return read_beneath(root, relative); });
  if (file.kind != ServedFile::Kind::Outside) co_return file;
  // A link out of the root to a device or a FIFO (a planted link to /dev/zero) is refused for what it is,
  // as the same thing inside the root is: its status is taken, never opened. A link out to a regular file
  // or a folder stays a name that is not there.
  const std::string full = trelmont::pathx::join(root.empty() ? "." : root, relative);
  std::optional<fsx::FileKind> kind;
  (void)co_await platform::failure_of(fsx::kind(full), kind);
  if (kind && *kind != fsx::FileKind::Regular && *kind != fsx::FileKind::Directory) {
    file.kind = ServedFile::Kind::Refused;
    file.reason = "not a regular file";
  }
  co_return file;
}

Task<void> answer_unserved(const ServedFile& file, const std::string& shown, const pino::Logger& logger,
                           ResponseWriter& writer) {
  std::string page = "<h1>500 Internal Server Error</h1>";
  boost::json::object fields;
  fields["path"] = shown;
  if (file.kind == ServedFile::Kind::Refused) {
    co_await logger.warn("'" + shown + "' is " + file.reason + "; it is not served", std::move(fields));
    page += "<p>The page is not served: it is " + html_escape(file.reason) + ".</p>";
  } else {
    // The client learns only that it failed; the operating system's details go to the log, the file named
    // by `shown` alone.
    fields["error"] = file.failure;
    co_await logger.error("static file failed", std::move(fields));
  }
  writer.header.set("Content-Type", "text/html; charset=utf-8");
  writer.write_header(500, "Internal Server Error");
  co_await writer.write(page);
}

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
