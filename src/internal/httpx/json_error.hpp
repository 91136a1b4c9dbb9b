#pragma once
// The error a handler raises to answer with a status and a JSON error body:
// {"error":{"code":<code>,"message":<message>,"data":<data>}} with "Content-Type: application/json".

#include <boost/json/value.hpp>
#include <exception>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace internal::httpx {

class ResponseWriter;

class JsonError : public platform::NamedError {
 public:
  // `message` defaults to the underlying error's text, `data` to its JSON form.
  JsonError(int code, std::exception_ptr error, std::optional<std::string> message = std::nullopt,
            std::optional<boost::json::value> data = std::nullopt);
  // An error of its own with this message (the underlying error is a Failure with it).
  JsonError(int code, std::string message, boost::json::value data = nullptr);

  int code() const { return code_; }
  const std::exception_ptr& error() const { return error_; }
  const std::string& message() const { return message_; }
  const boost::json::value& data() const { return data_; }

  // The JSON error body (compact writer's input).
  boost::json::value body() const;
  // Writes the error as the whole response: sets "Content-Type", writes the header with the code and its
  // reason phrase, then the body.
  platform::Task<void> write(ResponseWriter& writer) const;

 private:
  int code_;
  std::exception_ptr error_;
  std::string message_;
  boost::json::value data_;
};

// The 400 answer to a request body whose HTTP framing broke (platform::http::MalformedBody: a bad chunk) or
// whose client ended it early (platform::http::BodyIncomplete): the message names the framing, not the
// body's content. The connection closes after it.
JsonError body_framing_error(std::exception_ptr error);

// The JSON form of any error: our own errors' to_json, else the exception's text as a JSON string.
boost::json::value error_json(std::exception_ptr error);

}  // namespace internal::httpx
