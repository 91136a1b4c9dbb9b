#pragma once
// Answers GET requests with files from one root directory: "/" is index.html, every other target names a
// file below the root (no percent-decoding, the query is part of the name: a server whose routes match on
// the path hands on the path alone). Only regular files inside the root are served, also after symbolic
// links are resolved; anything else goes to the fallback handler (not_found unless another is given). The
// content type comes from the extension. The server under it sends every answer sandboxed and not sniffed,
// so a page of the directory (a project's, a model's) never runs with the server's own origin.

#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "internal/pino/logger.hpp"

namespace internal::httpx {

// "text/html", "text/css", "application/javascript", "image/png", "image/jpeg", "image/gif" by exact
// extension (".html", ".css", ".js", ".png", ".jpg"/".jpeg", ".gif"), else "application/octet-stream".
std::string_view content_type_for(std::string_view extension);

class FileServer {
 public:
  // File-system failures are answered 500 "Internal Server Error" and their details go to `logger`.
  explicit FileServer(std::string root, pino::Logger logger = {});

  const std::string& root() const { return root_; }
  // The file-serving handler; missing files go to not_found.
  Handler handler() const;
  // The file-serving handler with another fallback for missing files.
  Handler with_fallback(Handler fallback) const;
  // Answers one request with `handler()`.
  platform::Task<void> handle(Request& request, ResponseWriter& writer) const;

 private:
  std::string root_;
  pino::Logger logger_;
};

}  // namespace internal::httpx
