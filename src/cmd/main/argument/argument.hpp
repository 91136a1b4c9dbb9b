#pragma once
// The argument view handed to command front ends and the error their parsers raise.

#include <boost/json/value.hpp>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace cmd::main::argument {

// The arguments a front end receives (a view into the captured argument vector).
using Args = std::span<const std::string>;

// Raised by command parsers for arguments they do not accept; its text is the message for the user.
class InvalidArgument : public platform::Error {
 public:
  explicit InvalidArgument(std::string message) : message_(std::move(message)) {}
  std::string text() const override { return message_; }
  const std::string& message() const { return message_; }
  // ["InvalidArgument", message]
  boost::json::value to_json() const;
  // InvalidArgument("message")
  std::string debug() const;

 private:
  std::string message_;
};

}  // namespace cmd::main::argument
