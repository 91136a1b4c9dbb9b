#pragma once
// Private to the HTTP client and server sources of src/platform (an implementation include, not an
// interface): the one loop that moves bytes from a stream through Beast's parser. The loop reads in large
// pieces into the connection's reused buffer and parses in the calling task, so a parser failure (Beast
// raises std::length_error for a field longer than it can store) is an error of this connection, never an
// exception inside an I/O completion. Whatever the parser cannot consume yet (a request or status line with
// its fields, a chunk header with its extensions, the trailer fields) is bounded by `residue_limit`.

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <exception>
#include <string_view>

#include "platform/loop/async.hpp"

namespace platform::http::wire {

// Bytes asked of the stream per read.
inline constexpr std::size_t kReadSize = 64u << 10;

enum class Until : unsigned char {
  Header,  // the header is complete
  Body,    // body bytes were delivered into the parser's buffer_body, or the message ended
};

// A request line the parser would only refuse once the whole header has come: one that has ended (a line
// feed arrived) and is no "<method> <target> HTTP/<digit>.<digit>". The parser waits for the header's end
// before it reads the line, so without this a line such as "GET / " followed by its line end would hold the
// connection until the header's time bound. Empty lines before the request line are skipped (RFC 9112).
// `data` is what is held of the request so far.
inline bool bad_request_line(std::string_view data) {
  while (data.starts_with("\r\n") || data.starts_with("\n"))
    data.remove_prefix(data.starts_with("\n") ? 1 : 2);
  auto end = data.find('\n');
  if (end == std::string_view::npos) return false;  // not ended yet: undecided
  std::string_view line = data.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto first = line.find(' ');
  if (first == 0 || first == std::string_view::npos) return true;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return true;
  std::string_view version = line.substr(second + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !(version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
           digit(version[7]));
}

// For a server's `pump`: refuses a malformed request line as soon as it has ended (bad_version).
inline constexpr bool check_request_line = true;

// Feeds `parser` from `buffer`, reading from `stream` whenever it needs more, until `until` holds. Returns
// Beast's need_buffer when the body buffer is full, header_limit when the unparsed rest outgrows
// `residue_limit` or the header (its start line and fields, those the parser took already included) does,
// bad_field for a field the parser refused by raising, end_of_stream when the peer closed before a message
// began, and the stream's own errors.
//
// The parser takes each whole field as it comes and holds no count of what it took: a header of many short
// fields that arrives in two reads would pass any bound on what is held unparsed. So the header's bytes are
// counted here, and the parser is never handed more of a header than the bound leaves, however the bytes
// arrive (at once, or a field at a time).
template <class Stream, class Parser>
Task<boost::system::error_code> pump(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                                     Until until, std::size_t residue_limit, bool request_line = false) {
  namespace bhttp = boost::beast::http;
  using boost::system::error_code;
  auto reached = [&] {
    if (parser.is_done()) return true;
    if (until == Until::Header) return parser.is_header_done();
    return false;
  };
  // The parser takes the request line and each field once it is whole; until it has taken a byte, the buffer
  // starts with the line.
  bool consumed = false;
  // Bytes of the header the parser has taken in this call (none when the header was done before it).
  std::size_t header_taken = 0;
  // What is held and the header taken so far: all of it is header while the header is not done.
  auto held_of_header = [&] {
    return parser.is_header_done() ? buffer.size() : header_taken + buffer.size();
  };
  for (;;) {
    error_code ec;
    bool delivered = false;
    while (buffer.size() > 0 && !parser.is_done()) {
      std::size_t before_body = 0;
      if constexpr (requires { parser.get().body().size; }) before_body = parser.get().body().size;
      const bool in_header = !parser.is_header_done();
      auto offered = buffer.data();
      // A header must end within what its bound leaves; what lies past that is not offered, so a header
      // that does not end there stays unfinished and is refused below.
      if (in_header) offered = boost::asio::buffer(offered, residue_limit - header_taken);
      std::size_t used = 0;
      try {
        used = parser.put(offered, ec);
      } catch (const std::exception&) {
        co_return error_code(bhttp::error::bad_field);
      }
      buffer.consume(used);
      consumed = consumed || used > 0;
      // Of what a put that finished the header took, the bytes past the header are body, uncounted: the
      // count serves only while the header is unfinished.
      if (in_header) header_taken += used;
      if constexpr (requires { parser.get().body().size; }) {
        if (parser.is_header_done() && parser.get().body().size < before_body) delivered = true;
      }
      if (ec || used == 0) break;
      if (reached() || (until == Until::Body && delivered)) co_return error_code{};
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (ec) co_return ec;
    if (reached() || (until == Until::Body && delivered)) co_return error_code{};
    if (held_of_header() > residue_limit) co_return error_code(bhttp::error::header_limit);
    if (request_line && !consumed) {
      auto held = buffer.data();
      if (bad_request_line(std::string_view(static_cast<const char*>(held.data()), held.size())))
        co_return error_code(bhttp::error::bad_version);
    }
    // What is held here is unparsed residue, so a read never takes it (with the header taken) more than one
    // byte past the limit.
    std::size_t room = std::min(kReadSize, residue_limit + 1 - held_of_header());
    std::size_t n = co_await stream.async_read_some(
        buffer.prepare(room), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    buffer.commit(n);
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
      // Everything read before the end has been parsed already.
      if (!parser.got_some() && buffer.size() == 0) co_return error_code(bhttp::error::end_of_stream);
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

}  // namespace platform::http::wire

namespace platform::http {

// The short names the client and server sources use for Asio and Beast.
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

}  // namespace platform::http
