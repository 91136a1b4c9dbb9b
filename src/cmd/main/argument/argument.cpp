/*
 * Sorts a command's arguments against a table of options, builds help text from the same kind of
 * table, and finds the home and working directories a command runs with. Refusals leave as
 * InvalidArgument, while a help request leaves as ExitStatus(0), so a caller gets a result only
 * when the command should go on. The lookups at the end scan the raw arguments themselves and do
 * not depend on check_options having run. No state is kept here between calls.
 */
#include "cmd/main/argument/argument.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <exception>
#include <vector>

#include "cmd/main/main.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/fsx/project_folder.hpp"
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

namespace {

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

}  // namespace

Checked check_options(Args args, std::string_view command, std::string_view usage,
                      std::span<const Option> options) {
  // A pass of its own, so help wins over any error in the other words, and even where it stands as
  // an option's value: `--model --help` prints the usage.
  for (const std::string& word : args)
    if (is_help(word)) {
      print_line(std::string(usage));
      throw ExitStatus(0);
    }
  const std::string see = " (see `" + std::string(command) + " --help`)";
  Checked out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // A lone "-" and an empty string count as plain words, since an option needs at least one
    // character after its dash.
    if (word.size() < 2 || word[0] != '-') {
      out.words.push_back(word);
      continue;
    }
    const Option* found = nullptr;
    for (const Option& o : options)
      if (word == o.name || (!o.alias.empty() && word == o.alias)) found = &o;
    if (found == nullptr)
      throw InvalidArgument("Unknown option " + word + " for " + std::string(command) + see);
    // Kept as typed: an alias is not turned into its long name, so whoever reads the options must
    // know both forms.
    out.options.push_back(word);
    if (!found->takes_value) continue;
    if (i + 1 >= args.size())
      throw InvalidArgument("Option " + word + " of " + std::string(command) + " needs a value" + see);
    // The value is taken whatever it looks like, a leading dash included, and the increment keeps
    // the loop from judging it as a word.
    out.options.push_back(args[++i]);
  }
  return out;
}

std::string help_text(const Help& help, std::span<const Option> options) {
  std::string out = "Usage: " + std::string(help.usage);
  if (!help.summary.empty()) out += "\n\n" + std::string(help.summary);
  if (!options.empty()) {
    auto shown = [](const Option& o) {
      std::string text =
          o.alias.empty() ? std::string(o.name) : std::string(o.alias) + ", " + std::string(o.name);
      if (o.takes_value) text += " " + std::string(o.value.empty() ? "<value>" : o.value);
      return text;
    };
    std::size_t width = 0;
    // The widest left part sets the column, so the padding below is at least 2 and its unsigned
    // subtraction cannot wrap. With "--log-file <path>" (17) as widest, "-m, --model <id>" (16)
    // gets 17 + 2 - 16 = 3 spaces.
    for (const Option& o : options) width = std::max(width, shown(o).size());
    out += "\n\nOptions:";
    for (const Option& o : options) {
      std::string line = "  " + shown(o);
      if (!o.help.empty()) line += std::string(width + 2 - shown(o).size(), ' ') + std::string(o.help);
      out += "\n" + line;
    }
  }
  if (!help.notes.empty()) out += "\n\n" + std::string(help.notes);
  return out;
}

std::optional<std::string> first_word(Args args, std::span<const Option> options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') return word;
    for (const Option& o : options)
      if (o.takes_value && (word == o.name || (!o.alias.empty() && word == o.alias))) {
        // Skips the value. For an option missing from the table nothing is skipped, so the value
        // after it would be returned as the first word.
        ++i;
        break;
      }
  }
  return std::nullopt;
}

void refuse_word(std::string_view command, std::string_view word) {
  throw InvalidArgument("Unknown command " + std::string(word) + " for " + std::string(command) + " (see `" +
                        std::string(command) + " --help`)");
}

void refuse_extra(std::string_view command, std::string_view word) {
  throw InvalidArgument("Unexpected argument " + std::string(word) + " for " + std::string(command) +
                        " (see `" + std::string(command) + " --help`)");
}

void refuse_missing(std::string_view command, std::string_view what) {
  throw InvalidArgument(std::string(command) + " needs " + std::string(what) + " (see `" +
                        std::string(command) + " --help`)");
}

std::optional<std::string> parse_string_arg(Args args, std::string_view name) {
  // Written as i + 1 < size because size() - 1 would wrap on empty arguments.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

std::string resolve_home(Args args) {
  auto given = parse_string_arg(args, "--home");
  // The move empties the string but leaves `given` engaged, so the later test still tells whether
  // --home was there. The folder check comes first: a home it refuses is never taken as the
  // user's.
  std::string home = given ? std::move(*given) : trelmont::os::home();
  check_home_product_folder(home);
  // The home given is the user's home for this command: its files are believed as the home's are.
  if (given) trelmont::fsx::take_as_home(home);
  return home;
}

void check_home_product_folder(const std::string& home) {
  using trelmont::fsx::PrivateFolder;
  if (home.empty()) return;
  try {
    // A refusal names the settings files' fixes too, so that one run names every fix the home needs.
    PrivateFolder::check_own(home, {".ostrane", "products", "tarnwick"},
                             {"providers.json", "tarnwick.json", "models/models.json"});
  } catch (const platform::OsError&) {
    // ignored: a home that cannot be resolved is told by whatever uses it.
  }
}

std::string resolve_cwd(Args args) {
  if (auto cwd = parse_string_arg(args, "--cwd")) return *cwd;
  return trelmont::os::cwd_or_dot();
}

// The result points into the caller's table and is valid only as long as that table is.
const Word* find_word(std::span<const Word> words, std::string_view word) {
  for (const auto& w : words)
    if (w.word == word) return &w;
  return nullptr;
}

}  // namespace cmd::main::argument
