#pragma once
// Reading one JSON object out of a model's free-form answer: the object that starts at the trimmed
// answer's first "{". Text before it (an introduction, an opening code fence) and after it (a closing
// fence, remarks, a second object) is ignored.

#include <optional>
#include <string_view>

#include "platform/json/value.hpp"

namespace job {

// The object starting at the first "{", parsed with the nesting limit of platform::json; none when there is
// no "{" or the text from it does not begin with a complete JSON object. A JSON object is self-delimiting,
// so of all texts from that "{" to a later "}" only the one ending where the object closes can parse: one
// streaming pass finds it, and an answer of any length costs one parse.
std::optional<boost::json::value> leading_json_object(std::string_view answer);

}  // namespace job
