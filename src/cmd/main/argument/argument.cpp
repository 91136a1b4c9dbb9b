#include "cmd/main/argument/argument.hpp"

#include <boost/json/array.hpp>

#include "platform/json.hpp"
#include "trelmont/os/os.hpp"

namespace cmd::main::argument {

boost::json::value InvalidArgument::to_json() const {
  return boost::json::array{"InvalidArgument", message_};
}

std::string InvalidArgument::debug() const {
  std::string out = "InvalidArgument(";
  platform::json::write_string(out, message_);
  return out + ")";
}

std::optional<std::string> parse_string_arg(Args args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

std::string resolve_home(Args args) {
  if (auto home = parse_string_arg(args, "--home")) return *home;
  return trelmont::os::home_or_dot();
}

std::string resolve_cwd(Args args) {
  if (auto cwd = parse_string_arg(args, "--cwd")) return *cwd;
  return trelmont::os::cwd_or_dot();
}

}  // namespace cmd::main::argument
