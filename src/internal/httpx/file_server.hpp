#pragma once
// Answers GET requests with files from one root directory: "/" is index.html, every other target names a
// file below the root (no percent-decoding, the query is part of the name: a server whose routes match on
// the path hands on the path alone). A file is opened beneath the root through the file layer (fsx::Beneath)
// and sent as the bytes it holds, never decoded. A missing name, a folder, or a name that leads out of the
// root (a link, relative or absolute) goes to the fallback handler (not_found unless another is given). A
// FIFO, a device or a socket (also one a link out of the root leads to) and a file past the served-page
// bound are refused: answered 500 with a page saying why, and named in one log line. The content type comes
// from the extension. The server under it sends every answer sandboxed and not sniffed, so a page of the
// directory (a project's, a model's) never runs with the server's own origin.

#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "internal/pino/logger.hpp"

namespace internal::httpx {

// "text/html", "text/css", "application/javascript", "image/png", "image/jpeg", "image/gif" by exact
// extension (".html", ".css", ".js", ".png", ".jpg"/".jpeg", ".gif"), else "application/octet-stream".
std::string_view content_type_for(std::string_view extension);

// One file below a served folder, read as bytes for serving.
struct ServedFile {
  enum class Kind {
    Found,    // `bytes` hold it
    Missing,  // not there, a folder, or below something that is no folder
    Outside,  // a link on the way leads out of the folder (to a regular file or a folder)
    Refused,  // no regular file, or past the served-page bound: `reason` says which
    Failed,   // another failure of the file system: `failure` holds the system's words
  };
  Kind kind = Kind::Missing;
  std::string bytes;
  std::string reason;   // "not a regular file", "larger than N bytes"
  std::string failure;  // "open: Permission denied", without the file's name
};

// Reads `relative` (normalised, below `root`; "" for `root` is the working directory) opened beneath
// `root`, within the served-page bound. Never blocks on what it opens.
platform::Task<ServedFile> read_served_file(std::string root, std::string relative);

// Answers a Refused or a Failed file with the 500 page (Content-Type text/html): a refused file's page says
// why it is not served, a failed one's only that it failed. The file's name and the system's details go to
// `logger` in one line naming `shown` (the file's path, as the server's log names it), never to the client.
platform::Task<void> answer_unserved(const ServedFile& file, const std::string& shown,
                                     const pino::Logger& logger, ResponseWriter& writer);

class FileServer {
 public:
  // Refused files and file-system failures are answered 500 and their details go to `logger`.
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
