#pragma once
// Project rules: standing instructions kept as Markdown files in the rules directory of the home and of the
// working directory, put into every model request as one user message after the leading system messages.
// A rule that always applies gives its whole text; any other only its name, description and patterns.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/message.hpp"
#include "internal/pino/logger.hpp"
#include "platform/loop/async.hpp"

namespace rules {

struct Rule {
  std::optional<std::string> description;  // "description" when it is text
  std::vector<std::string> globs;          // the text elements of "globs" when it is an array
  bool always_apply = false;               // "alwaysApply" is the boolean true
  std::string body;                        // the Markdown after the front matter
  bool is_project = false;                 // read from the working directory's rules directory

  // Raises internal::yamd::YamlError for a front matter that does not parse; wrongly typed keys read as
  // absent.
  static Rule parse(std::string_view content, bool is_project);
  friend bool operator==(const Rule&, const Rule&) = default;
};

// The rules directory of D: <suite root of D>/.ostrane/products/tarnwick/rules.
std::string tarnwick_rules_dir(std::string_view dir);

class Loader {
 public:
  Loader(std::string root, internal::pino::Logger logger);

  const std::string& root() const { return root_; }
  // Rules by name (the file name without ".md") in the order first loaded.
  const std::vector<std::pair<std::string, Rule>>& rules() const { return rules_; }

  // Adds the home's rules, then the working directory's (a project rule replaces a home rule of the same
  // name in place). A missing rules directory is a Warn record, and so is a project's rule file that the
  // walk of its folders refuses (a link a clone carries on the way: trelmont::fsx::read_product_file), which
  // is passed over; raised: the home lookup, listing or reading
  // failures, a rule file whose front matter does not parse, the logger's failures. Rules set before a
  // failure stay.
  platform::Task<void> load();
  // Sets the rules of one directory: its regular files ending in ".md", in listing order.
  platform::Task<void> load_rules_from_directory(std::string dir, bool is_project);

  // The rules message text ("# Project Rules ..."), always-apply rules first.
  std::string format() const;
  // Inserts the rules message (a user message) before the first message that is not a system message; does
  // nothing without rules.
  void apply(std::vector<ai::Message>& messages) const;

 private:
  void set(std::string name, Rule rule);

  internal::pino::Logger logger_;
  std::string root_;
  std::vector<std::pair<std::string, Rule>> rules_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace rules
