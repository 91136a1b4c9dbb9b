/*
 * Walks the arguments with one index that moves by one past a flag and by two past an option with
 * its value, filling an Options that starts from its defaults.
 */
#include "cmd/main/interactive/options.hpp"

namespace cmd::main::interactive {

Options parse_options(argument::Args args) {
  Options o;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--web-search") {
      o.web_search = true;
      ++i;
      continue;
    }
    if (a == "--tui") {
      o.tui = true;
      ++i;
      continue;
    }
    // The flags are matched above, so a trailing --tui needs no value. An unknown last word also
    // ends here: for {"hello"}, 0 + 1 < 1 is false and "hello" is thrown.
    bool has_value = i + 1 < args.size();
    if (!has_value) throw argument::InvalidArgument(a);
    const std::string& v = args[i + 1];
    if (a == "--prompt" || a == "-p") {
      o.prompt = v;
    } else if (a == "--model" || a == "-m") {
      o.model = v;
    } else if (a == "--log-file") {
      o.log_file = v;
    } else if (a == "--resume" || a == "-r") {
      try {
        o.resume = trelmont::uuid::parse(v);
      } catch (const trelmont::uuid::ParseError&) {
        throw argument::InvalidArgument("Invalid resume ID: '" + v + "' is not a valid UUID.");
      }
    } else {
      throw argument::InvalidArgument(a);
    }
    i += 2;
  }
  return o;
}

}  // namespace cmd::main::interactive
