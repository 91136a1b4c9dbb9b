#pragma once
// The argument view handed to command front ends and the error their parsers raise.

#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  boost::json::value to_json() const override;
  // InvalidArgument("message")
  std::string debug() const;

 private:
  std::string message_;
};

// The word after the first occurrence of `name` that has a word after it, unchanged.
std::optional<std::string> parse_string_arg(Args args, std::string_view name);
// The --home option's value, else the user's home directory, else ".".
std::string resolve_home(Args args);
// The --cwd option's value, else the working directory, else ".".
std::string resolve_cwd(Args args);

}  // namespace cmd::main::argument
