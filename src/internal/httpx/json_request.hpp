#pragma once
// Reading a request body as JSON, plain or through a record's JSON decoder. Failures are JsonErrors, so a bad
// body becomes a 400 answer: "Invalid UTF-8 in request body", "Invalid JSON in request body" (syntax, empty
// body, nesting beyond 1024) or "Invalid request body" (the decoder refused the value); a body over the size
// limit gives 413 "Request body too large". Only a body sent as application/json (parameters such as charset
// allowed) is read; any other or no Content-Type gives 415 "Request body must be application/json". A body
// whose HTTP framing breaks, or that its client ends early, raises platform::http::MalformedBody (its
// BodyIncomplete case for an early end): a route lets it go on to the server, which answers it 400 in
// words that name the framing (body_framing_error) and closes the connection.

#include <boost/json/value.hpp>
#include <concepts>
#include <exception>

#include "internal/httpx/json_error.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace internal::httpx {

class JsonRequestReader {
 public:
  explicit JsonRequestReader(Request& request) : request_(&request) {}

  // The whole body as a JSON value (a body can be read once).
  platform::Task<boost::json::value> read_json();

  // The body decoded with `decode` (a function of a JSON value, raising on a mismatch), e.g. a record's
  // from_json.
  template <class F>
  auto read(F decode) -> platform::Task<decltype(decode(std::declval<const boost::json::value&>()))> {
    boost::json::value v = co_await read_json();
    try {  // a plain call, no await
      co_return decode(v);
    } catch (...) {
      throw JsonError(400, std::current_exception(), "Invalid request body");
    }
  }
  // The body decoded with the record's own `T::from_json`.
  template <class T>
    requires requires(const boost::json::value& v) {
      { T::from_json(v) } -> std::convertible_to<T>;
    }
  platform::Task<T> read() {
    co_return co_await read([](const boost::json::value& v) { return T::from_json(v); });
  }

 private:
  Request* request_;
};

}  // namespace internal::httpx
