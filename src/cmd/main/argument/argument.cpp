#include "cmd/main/argument/argument.hpp"

#include <boost/json/array.hpp>

#include "platform/json.hpp"

namespace cmd::main::argument {

boost::json::value InvalidArgument::to_json() const {
  return boost::json::array{"InvalidArgument", message_};
}

std::string InvalidArgument::debug() const {
  std::string out = "InvalidArgument(";
  platform::json::write_string(out, message_);
  return out + ")";
}

}  // namespace cmd::main::argument
