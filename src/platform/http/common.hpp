#pragma once
// Types shared by the HTTP/1.1 client and server: header lists, methods, the byte-reader interface that
// request and response bodies offer, and the errors of the HTTP layer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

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

// A request body that breaks HTTP's framing (a chunk size that is no hexadecimal number or does not fit in
// 64 bits, a bad chunk extension): the client's fault, answered 400. The connection cannot carry another
// request after it.
class MalformedBody : public HttpError {
 public:
  using HttpError::HttpError;
};

// A request body whose client closed or half-closed its side before the body's framing (its Content-Length
// or its last chunk) said it ended: the client's doing, answered 400 (if it still reads) and never counted
// as the server's failure. The connection cannot carry another request after it.
class BodyIncomplete : public MalformedBody {
 public:
  using MalformedBody::MalformedBody;
};

// A byte source read by tasks: request bodies on the server, response bodies on the client.
class BodyReader {
 public:
  BodyReader() = default;
  BodyReader(BodyReader&&) noexcept = default;
  BodyReader& operator=(BodyReader&&) noexcept = default;
  virtual ~BodyReader() = default;
  // Up to `max` bytes; an empty result means the body has ended.
  Task<std::string> read_some(std::size_t max = 65536);

  // Everything up to the end; raises BodyTooLarge past `limit` bytes (before reading any when the announced
  // length passes it).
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
  // The same into `dst`, giving the count (0 at the end). Sources that can fill a caller's buffer override
  // it; the default copies what read_raw gives.
  virtual Task<std::size_t> read_raw_into(char* dst, std::size_t max);
  // The body's announced length, if any (lets read_all size its result once).
  virtual std::optional<std::uint64_t> length_hint() const { return std::nullopt; }
  // The most the reader wants of the body (read_all's limit), told before its first read, so a source that
  // sees a declared size (a chunk's size line) can refuse one past it at once with BodyTooLarge.
  virtual void expect_at_most(std::size_t /*limit*/) {}

 private:
  // Bytes read past the last separator, handed out first.
  std::string pending_;
  bool ended_ = false;
  // Reused for every read of this body, so no read allocates or clears memory.
  std::unique_ptr<char[]> scratch_;
  Task<std::size_t> read_scratch();
  Task<std::string> next_piece();
};

// Checks of header fields before they are written: a name is an RFC 9110 token; a value holds no CR, LF
// or NUL.
bool valid_field_name(std::string_view name);
bool valid_field_value(std::string_view value);

// Splits a Host field strictly as host[:port]: host a registered name (letters, digits and "-._~!$&'()*+,;="
// or %XX), a dotted IPv4 address or a bracketed IPv6 literal; port decimal digits. The host is returned
// as it stands (brackets kept); nothing when the text is no such value.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
};
std::optional<HostPort> split_host(std::string_view text);

// A request target in absolute form, "http://" or "https://" (scheme in any case) with an authority that
// split_host accepts, then the path and query: its authority and its origin form (the path and query, "/"
// when the path is empty). Nothing for a target of another form or an authority with user information.
struct AbsoluteTarget {
  std::string_view authority;
  std::string origin_form;
};
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

}  // namespace platform::http
