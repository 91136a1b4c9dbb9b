#pragma once
// The named errors of the login packages that carry one message beside their name (the message is not part
// of the text form, as for every named error).

#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace oauth {

// The case `type` of the error type `type` in `package`, with its message.
class MessageError : public platform::NamedError {
 public:
  MessageError(std::string package, const std::string& type, std::string message)
      : NamedError(std::move(package), type, type), message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  // The debug form: "<type>(" + the message as a JSON string + ")".
  std::string to_repr() const {
    std::string out = type() + "(";
    platform::json::write_string(out, message_);
    return out + ")";
  }

 private:
  std::string message_;
};

}  // namespace oauth
