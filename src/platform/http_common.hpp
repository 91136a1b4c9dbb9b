#pragma once
// Types shared by the HTTP/1.1 client and server: header lists, methods, the byte-reader interface that
// request and response bodies offer, and the errors of the HTTP layer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/error.hpp"

namespace platform::http {

// Header fields in the order they were written or received. Names keep their spelling; lookups through
// `find_header` ignore ASCII case, as HTTP does.
using Headers = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// The nine request methods the server accepts, in this order.
enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Connect, Options, Trace, Patch };
std::string_view method_text(Method m);
std::optional<Method> parse_method(std::string_view text);

// Limits on what the server reads from a request and the client reads from a response.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;    // request body; client whole body or one line
inline constexpr std::size_t kMaxHeaderBytes = 64u << 10;  // request line plus header fields

// A failure of the HTTP layer (malformed message, broken connection, limits). Its text is its message.
class HttpError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// A body that grew past its limit.
class BodyTooLarge : public HttpError {
 public:
  explicit BodyTooLarge(std::size_t limit);
};

// A byte source read by tasks: request bodies on the server, response bodies on the client.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `max` bytes; an empty result means the body has ended.
  Task<std::string> read_some(std::size_t max = 65536);

  // Everything up to the end; raises BodyTooLarge past `limit` bytes.
  Task<std::string> read_all(std::size_t limit = kMaxBodyBytes);
  // The bytes up to the next `separator` (the separator itself dropped), or nothing when the body has ended
  // with nothing read since the last separator. A last piece without separator is returned as it is. Raises
  // BodyTooLarge when one piece grows past `limit` bytes.
  Task<std::optional<std::string>> read_until(std::string_view separator, std::size_t limit = kMaxBodyBytes);
  // read_until("\n").
  Task<std::optional<std::string>> read_line(std::size_t limit = kMaxBodyBytes) {
    return read_until("\n", limit);
  }

 protected:
  // The source's own read: up to `max` bytes, empty at the end.
  virtual Task<std::string> read_raw(std::size_t max) = 0;

 private:
  // Bytes read past the last separator, handed out first.
  std::string pending_;
  bool ended_ = false;
  Task<std::string> next_piece();
};

}  // namespace platform::http
