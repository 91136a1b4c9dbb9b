/*
 * Turns a failure into a status code and a JSON body that a ResponseWriter can send. The
 * constructors settle the message and data up front, falling back to the underlying error, so
 * body() and write() only assemble what is stored. body_framing_error builds the 400 variant for
 * broken request framing.
 */
#include "internal/httpx/json_error.hpp"

#include <boost/json/object.hpp>

#include "internal/httpx/reason.hpp"
#include "internal/httpx/server.hpp"
#include "platform/http/common.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::httpx {

boost::json::value error_json(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is undefined, so null becomes JSON null first.
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& e) {
    return e.to_json();
  } catch (const std::exception& e) {
    return boost::json::value(e.what());
  } catch (...) {
    return boost::json::value("unknown error");
  }
}

JsonError body_framing_error(std::exception_ptr error) {
  std::string text = platform::error_text(error);
  bool incomplete = false;
  try {
    // An exception_ptr reveals its type only by rethrowing, so error must not be null.
    std::rethrow_exception(error);
  } catch (const platform::http::BodyIncomplete&) {
    incomplete = true;
  } catch (...) {
    incomplete = false;  // any other framing failure
  }
  // The explicit nullptr makes data JSON null; leaving it out would fill it from the error.
  return JsonError(
      400, error,
      (incomplete ? "Request body incomplete (HTTP framing): " : "Malformed request body (HTTP framing): ") +
          text,
      nullptr);
}

JsonError::JsonError(int code, std::exception_ptr error, std::optional<std::string> message,
                     std::optional<boost::json::value> data)
    : NamedError("internal/httpx", "JsonError", "JsonError"), code_(code), error_(std::move(error)) {
  // Reads error_, because the parameter has been moved from.
  message_ = message ? std::move(*message) : platform::error_text(error_);
  data_ = data ? std::move(*data) : error_json(error_);
}

JsonError::JsonError(int code, std::string message, boost::json::value data)
    : NamedError("internal/httpx", "JsonError", "JsonError"),
      code_(code),
      error_(std::make_exception_ptr(platform::Failure(message))),
      message_(std::move(message)),
      data_(std::move(data)) {}

boost::json::value JsonError::body() const {
  boost::json::object inner;
  inner["code"] = code_;
  inner["message"] = message_;
  inner["data"] = data_;
  boost::json::object outer;
  outer["error"] = std::move(inner);
  return outer;
}

platform::Task<void> JsonError::write(ResponseWriter& writer) const {
  // Must precede write_header, which fixes the headers. If a header was already written, the old
  // status stays and the body is appended.
  writer.header.set("Content-Type", "application/json");
  writer.write_header(code_, reason(code_));
  co_await writer.write_json(body());
}

}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
