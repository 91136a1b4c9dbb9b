#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/value.hpp"
#include "platform/text/shown.hpp"
#include "tarnwick/tarnwick.hpp"
#include "transport/errors.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace tarnwick {

namespace {

// The message of an OpenAI-style error body: {"error": {"message": ...}}, {"error": "..."} or
// {"message": ...}; none for anything else.
std::optional<std::string> provider_message(std::string_view body) {
  platform::json::value v;
  try {
    v = platform::json::parse(transport::trim_blank(body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto* obj = v.if_object();
  if (obj == nullptr) return std::nullopt;
  const platform::json::value* found = nullptr;
  if (const auto* err = obj->if_contains("error")) {
    if (const auto* inner = err->if_object()) {
      found = inner->if_contains("message");
    } else {
      found = err;
    }
  } else {
    found = obj->if_contains("message");
  }
  if (found == nullptr || !found->is_string() || !transport::has_non_blank(found->get_string())) {
    return std::nullopt;
  }
  return std::string(found->get_string());
}

// Every run of blanks that holds a line break becomes one space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    bool breaks = false;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) {
      breaks = breaks || text[j] == '\n' || text[j] == '\r';
      ++j;
    }
    if (j == i) {
      out += text[i++];
    } else {
      out.append(breaks ? std::string_view(" ") : text.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// The end of a wrapper's text opened at `open` (just after its opening parentheses, `depth` of them): the
// position of its closing parentheses, or npos when they do not balance.
std::size_t closing(std::string_view text, std::size_t open, int depth) {
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

bool is_type_name(std::string_view word) {
  if (word.empty() || word.front() < 'A' || word.front() > 'Z') return false;
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
    {"Bool::from_json: expected boolean", "expected true or false"},
    {"String::from_json: expected string", "expected a string"},
    {"Array::from_json: expected array", "expected a list"},
    {"Int::from_json: expected number", "expected a whole number"},
    {"Int::from_json: overflow", "the number is out of range"},
    {"Option::from_json: expected array or null", "expected a list or null"},
};

// The generic decoders' fixed text at `at`: its length and its words.
std::optional<std::pair<std::size_t, std::string_view>> fixed_at(std::string_view text, std::size_t at) {
  for (const auto& [fixed, words] : kFixed)
    if (text.substr(at, fixed.size()) == fixed) return std::pair{fixed.size(), words};
  return std::nullopt;
}

// A decoder's message in a person's words: the fixed texts of the generic decoders say what was expected,
// a "<Type>::from_json: " or "<Type>: " lead-in (a type name) is left out.
std::string decode_message(std::string_view message) {
  for (const auto& [fixed, words] : kFixed)
    if (message == fixed) return std::string(words);
  if (message.starts_with("Expected object to deserialize ") || message.starts_with("Expected object for "))
    return "expected a JSON object";
  if (message.starts_with("Missing field ")) return "missing member " + std::string(message.substr(14));
  if (auto cut = message.find("::from_json: "); cut != std::string_view::npos && cut < 40)
    return std::string(message.substr(cut + 13));
  if (auto cut = message.find(": "); cut != std::string_view::npos && is_type_name(message.substr(0, cut)))
    return std::string(message.substr(cut + 2));
  return std::string(message);
}

// A named error's case in words: the few a person meets with what to do, others their case name spaced out.
std::string named_case(std::string_view package, std::string_view kase) {
  if (package == "agent" && kase == "EmptyChoices")
    return "the model sent an empty answer (no choices); try again, or choose another model";
  if (package == "internal/readline" && kase == "EOF") return "the input ended";
  if (package == "internal/readline" && kase == "CtrlC") return "interrupted";
  std::string out;
  for (char c : kase) {
    if (c >= 'A' && c <= 'Z' && !out.empty()) out += ' ';
    out += static_cast<char>(out.empty() ? c : std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Finds a named error's text ("Quorbel/<root>/<package>.<Type>.<Case>") at `at`: its length, package and
// case; none when the text there is not one.
struct NamedAt {
  std::size_t length;
  std::string package, kase;
};
std::optional<NamedAt> named_at(std::string_view text, std::size_t at) {
  for (std::string_view root : {"Quorbel/tarnwick/", "Quorbel/trelmont/"}) {
    if (text.substr(at, root.size()) != root) continue;
    std::size_t i = at + root.size(), start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '/' ||
                               text[i] == '_' || text[i] == '.'))
      ++i;
    std::string_view name = text.substr(start, i - start);
    while (name.ends_with('.')) name.remove_suffix(1);
    auto last = name.rfind('.');
    if (last == std::string_view::npos) return std::nullopt;
    auto type = name.rfind('.', last - 1);
    if (type == std::string_view::npos || type == 0) return std::nullopt;
    return NamedAt{root.size() + name.size(), std::string(name.substr(0, type)),
                   std::string(name.substr(last + 1))};
  }
  return std::nullopt;
}

}  // namespace

std::string readable_line(std::string_view text) {
  constexpr std::string_view kFailure = "Failure(";
  constexpr std::string_view kDecode = "JsonDecodeError((";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kFailure.size()) == kFailure) {
      std::size_t open = i + kFailure.size();
      if (std::size_t end = closing(text, open, 1); end != std::string_view::npos) {
        out += readable_line(text.substr(open, end - open));
        i = end + 1;
        continue;
      }
    }
    if (text.substr(i, kDecode.size()) == kDecode) {
      std::size_t open = i + kDecode.size();
      std::size_t end = closing(text, open, 2);
      std::size_t comma = text.find(", ", open);
      if (end != std::string_view::npos && comma != std::string_view::npos && comma < end &&
          text[end - 1] == ')') {
        std::string_view pointer = text.substr(open, comma - open);
        std::string_view message = text.substr(comma + 2, end - 1 - (comma + 2));
        out += readable_line(decode_message(message));
        if (!pointer.empty()) out += " at " + std::string(pointer);
        i = end + 1;
        continue;
      }
    }
    if (auto fixed = fixed_at(text, i)) {
      out += fixed->second;
      i += fixed->first;
      continue;
    }
    if (auto named = named_at(text, i)) {
      out += named_case(named->package, named->kase);
      i += named->length;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string readable_decode(const platform::json::DecodeError& e) { return readable_line(e.decode_text()); }

std::string failure_line(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    const auto* http = dynamic_cast<const transport::HttpError*>(&err);
    std::optional<std::string> message = http ? provider_message(http->body()) : std::nullopt;
    if (message) return one_line(transport::error_summary(transport::HttpError(http->code(), *message)));
    if (http) return one_line(transport::error_summary(err));
    if (const auto* decode = dynamic_cast<const platform::json::DecodeError*>(&err))
      return one_line(readable_decode(*decode));
    // A refusal of several entries (every folder of a way that others may write) keeps a line for each.
    // A line feed inside one of them (a folder's name) is shown escaped, as the terminal writer shows it,
    // never as a line of its own.
    if (const auto* refused = dynamic_cast<const trelmont::fsx::RefusedEntry*>(&err)) {
      std::string out;
      for (const std::string& entry : refused->lines()) {
        std::string line = platform::terminal::shown_line(entry);
        line.pop_back();  // the line feed shown_line ends it with
        out += (out.empty() ? "" : "\n") + readable_line(line);
      }
      return out;
    }
    return readable_line(one_line(transport::error_summary(err)));
  } catch (...) {
    return readable_line(one_line(transport::error_summary(e)));
  }
}

}  // namespace tarnwick
