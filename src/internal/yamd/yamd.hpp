#pragma once
// Markdown with a YAML front matter block: the skill and rule files. The front matter is the text from the
// first delimiter line (a line that reads "---" once spaces, tabs, carriage returns and line feeds around it
// are removed) through the next delimiter line, both included; the body is what follows the closing line.

#include <string>
#include <string_view>
#include <utility>

#include "internal/yamd/yaml.hpp"
#include "platform/json/value.hpp"

namespace internal::yamd {

struct Document {
  // The keys of the front matter's first YAML document, in document order; empty without front matter.
  platform::json::object front_matter;
  // The Markdown after the closing delimiter line, unchanged (it ends with a line feed when the text did).
  std::string body;
};

// (front matter text, body text). A UTF-8 byte-order mark at the text's start is dropped first. The text is
// split at every "\n" (a "\r" before it stays on its line); lines before the opening delimiter are dropped,
// and delimiter lines after the closing one are body lines. The front matter lines are joined with "\n",
// unchanged and with both delimiter lines; so are the body lines. Without a closing delimiter both texts are
// empty, the body too. Never fails.
std::pair<std::string, std::string> tokenize_markdown_with_yaml_front_matter(std::string_view text);

// The document of a text. The front matter, delimiters included, goes to the YAML reader, for which the
// opening delimiter starts the first document and the closing one a second, ignored document. A first
// document that is empty, or a text without front matter, gives an empty front matter. Raises YamlError for
// what the reader refuses (syntax, duplicate or non-text keys) and for a first document that is a scalar or
// a sequence rather than a mapping.
Document parse(std::string_view text);

}  // namespace internal::yamd
