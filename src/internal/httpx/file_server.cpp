#include "internal/httpx/file_server.hpp"

#include "internal/httpx/router.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::httpx {

using platform::Task;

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
  if (!inside(root, joined)) {
    co_await s->fallback(request, writer);
    co_return;
  }
  std::exception_ptr failure;
  bool regular = false;
  std::string real;
  try {
    regular = co_await trelmont::fsx::exists_as_file(joined);
    if (regular) {
      // A symbolic link below the root may point out of it: the resolved file must be inside the resolved
      // root.
      std::string real_root = co_await trelmont::fsx::resolve(s->root);
      real = co_await trelmont::fsx::resolve(joined);
      regular = inside(real_root, real);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await internal_error(*s, writer, joined, failure);
    co_return;
  }
  if (!regular) {
    co_await s->fallback(request, writer);
    co_return;
  }
  std::string bytes;
  try {
    // The resolved path is read, so a link changed after the check cannot lead elsewhere.
    auto file = co_await trelmont::fsx::File::open(real);
    bytes = co_await file.read_all();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await internal_error(*s, writer, joined, failure);
    co_return;
  }
  writer.header.set("Content-Type", content_type_for(trelmont::pathx::ext(joined)));
  writer.write_header(200, "OK");
  co_await writer.write_once(bytes);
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
