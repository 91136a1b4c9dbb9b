#pragma once
// The argument view handed to command front ends and the error their parsers raise.

#include <boost/json/value.hpp>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One option a command takes: its name, whether a value follows, its short form (empty when it has none),
// and for the command's help the value's placeholder ("<dir>") and one line on what it does.
struct Option {
  std::string_view name;
  bool takes_value = false;
  std::string_view alias = {};
  std::string_view value = {};
  std::string_view help = {};
};

// The help of one command word, made from the table its options are checked against, so that the help
// names exactly the options the word takes:
//
//   Usage: <usage>
//
//   <summary>
//
//   Options:
//     <name> <value>   <help>     (one line per option, the descriptions in one column)
//
//   <notes>
//
// Empty parts are left out with their blank line.
struct Help {
  std::string_view usage;
  std::string_view summary;
  std::string_view notes = {};
};
std::string help_text(const Help& help, std::span<const Option> options);
// A word of a command with the options it takes: its parser checks them against this table and its help
// lists them, so the two cannot drift.
struct Word {
  std::string_view word;
  std::span<const Option> options;
  Help help;
};
// The entry of `words` named `word`; none for a word the table does not hold.
const Word* find_word(std::span<const Word> words, std::string_view word);
// The first word of `args` that is neither an option of `options` nor the value of one (unknown options are
// passed over); none when there is no such word.
std::optional<std::string> first_word(Args args, std::span<const Option> options);

// Looks at `args` before the command starts, binds or writes anything. `--help` or `-h` anywhere prints
// `usage` on standard output and ends the program with status 0. A word starting with "-" that is none of
// `options`, or an option that takes a value given as the last word, is refused (InvalidArgument naming the
// word and `command`). Returns the words (neither options nor their values) and the options with their
// values, each in order.
struct Checked {
  std::vector<std::string> words;
  std::vector<std::string> options;
};
Checked check_options(Args args, std::string_view command, std::string_view usage,
                      std::span<const Option> options);
inline Checked check_options(Args args, std::string_view command, std::string_view usage,
                             std::initializer_list<Option> options) {
  return check_options(args, command, usage, std::span<const Option>(options.begin(), options.size()));
}
// Refuses `word`, which `command` does not know as a subcommand: "Unknown command <word> for <command>".
[[noreturn]] void refuse_word(std::string_view command, std::string_view word);
// Refuses `word`, an argument after the ones `command` takes: "Unexpected argument <word> for <command>".
[[noreturn]] void refuse_extra(std::string_view command, std::string_view word);
// Refuses a missing argument: "<command> needs <what>".
[[noreturn]] void refuse_missing(std::string_view command, std::string_view what);

// The word after the first occurrence of `name` that has a word after it, unchanged.
std::optional<std::string> parse_string_arg(Args args, std::string_view name);
// The --home option's value, else the user's home directory, else ".", once its product folder passed
// check_home_product_folder. A home given with --home is taken as the user's home for the rest of the
// command (trelmont::fsx::take_as_home): its files are believed only as the home's are.
std::string resolve_home(Args args);
// Ends the command (RefusedEntry, said in one line) unless nobody but the user can change the way from
// `home` to its product folder `.ostrane/products/tarnwick` (trelmont::fsx::PrivateFolder::check_own),
// opening and making nothing. A home that cannot be resolved (missing, not readable) is left to whatever
// uses it.
void check_home_product_folder(const std::string& home);
// The --cwd option's value, else the working directory, else ".".
std::string resolve_cwd(Args args);

}  // namespace cmd::main::argument
