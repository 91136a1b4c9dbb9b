// The credential scrub's judgement of an environment: lines "name=value" of the input. It never fails, a
// credential entry is one by its name or by its value, a value is judged alike in any case, and the names
// withheld from a child are the environment's own: every credential entry's, and nothing else but git's
// numbered configuration, which goes whole. A one-word name ending in PASS is one, and so is a bearer
// credential after any number of blanks, as a value of its own or as a JSON member's string at any depth.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz.hpp"
#include "trelmont/os/scrub.hpp"

namespace {

// The text in upper case (the C locale's: ASCII letters only).
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool is_git_config(std::string_view name) { return name.starts_with("GIT_CONFIG_"); }

bool is_one_word(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

// The value's start up to a blank, a quote, a backslash or a "%": a credential a bearer scheme may carry,
// standing for itself inside a JSON string.
std::string_view credential_word(std::string_view value) {
  return value.substr(0, value.find_first_of(" \t\"\\%"));
}

// A bearer credential `word` (not empty) after 1 to 3 blanks is one wherever it stands: the value itself, a
// JSON member's string, a nested member's.
void check_bearer_forms(std::string_view word) {
  const std::string bearer = "Bearer" + std::string(1 + word.size() % 3, ' ') + std::string(word);
  FUZZ_CHECK(trelmont::os::is_credential_value(bearer));
  FUZZ_CHECK(trelmont::os::is_credential_value(R"({"h":")" + bearer + R"("})"));
  FUZZ_CHECK(trelmont::os::is_credential_value(R"({"headers": {"X-Auth" : ")" + bearer + R"("}})"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  std::vector<std::pair<std::string_view, std::string_view>> environment;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) environment.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    at = end + 1;
  }
  for (const auto& [name, value] : environment) {
    const bool by_name = trelmont::os::is_credential_name(name);
    const bool by_value = trelmont::os::is_credential_value(value);
    FUZZ_CHECK(trelmont::os::is_credential_entry(name, value) == (by_name || by_value));
    FUZZ_CHECK(trelmont::os::is_credential_value(upper(value)) == by_value);
    if (is_one_word(name)) FUZZ_CHECK(trelmont::os::is_credential_name(std::string(name) + "PASS"));
    if (!credential_word(value).empty()) check_bearer_forms(credential_word(value));
  }
  const std::vector<std::string> withheld = trelmont::os::credential_names(environment);
  for (const std::string& name : withheld) {
    bool found = false, credential = false;
    for (const auto& [n, v] : environment)
      if (n == name) {
        found = true;
        credential = credential || trelmont::os::is_credential_entry(n, v);
      }
    FUZZ_CHECK(found && (credential || is_git_config(name)));
  }
  for (const auto& [name, value] : environment) {
    if (!trelmont::os::is_credential_entry(name, value)) continue;
    bool listed = false;
    for (const std::string& w : withheld) listed = listed || w == name;
    FUZZ_CHECK(listed);
  }
  return 0;
}
