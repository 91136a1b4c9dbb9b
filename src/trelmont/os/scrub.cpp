#include "trelmont/os/scrub.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "trelmont/fsx/open.hpp"
#include "trelmont/os/scrub_words.hpp"

extern char** environ;

namespace trelmont::os {
namespace {

// The credentials seal_credentials took out of the environment, by name; getenv answers from here.
struct Sealed {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> values;
};

Sealed& sealed() {
  static Sealed instance;
  return instance;
}

// The block the kernel shows as /proc/<pid>/environ (fields 50 and 51 of /proc/self/stat), or nothing.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> environment_block() {
  std::string text;
  try {
    text = fsx::read_own_proc_file("stat");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::uintptr_t start = 0, end = 0;
  // Field 3 (the state) comes first after the command's name.
  for (int index = 3; fields >> field; ++index) {
    if (index == 50) start = std::stoull(field);
    if (index == 51) {
      end = std::stoull(field);
      break;
    }
  }
  if (start == 0 || end <= start) return std::nullopt;
  return std::pair{start, end};
}

std::string upper_case(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A key (of a parameter or a JSON member) that carries a secret (scrub::kSecretParameterKeys), alone or as
// the last word after "_", "-" or ".". Blanks around it are ignored; a key with other characters is none
// ("31:*.key" of a colour table).
bool is_secret_key(std::string_view raw) {
  std::string key = lower_case(raw);
  while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.erase(0, 1);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
  if (!plain) return false;
  if (scrub::in(key, scrub::kSecretParameterKeys)) return true;
  return std::any_of(std::begin(scrub::kSecretParameterLastWords), std::end(scrub::kSecretParameterLastWords),
                     [&](std::string_view word) {
                       if (key.size() <= word.size() || !key.ends_with(word)) return false;
                       const char before = key[key.size() - word.size() - 1];
                       return before == '_' || before == '-' || before == '.';
                     });
}

// Whether `text` starts with `prefix` (in lower case) in any case.
bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower_case(text.substr(0, prefix.size())) == prefix;
}

// The length of the separator (scrub::kBearerSeparators) `text` starts with, or 0.
std::size_t separator_at_start(std::string_view text) {
  for (std::string_view separator : scrub::kBearerSeparators)
    if (starts_with_any_case(text, separator)) return separator.size();
  return 0;
}

// Text that starts (after blanks) with a bearer scheme, one or more separators and a credential after them:
// "Bearer abc", "Bearer  abc", "Bearer%20abc".
bool is_bearer_credential(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  text.remove_prefix(start);
  if (!starts_with_any_case(text, scrub::kBearerScheme)) return false;
  text.remove_prefix(scrub::kBearerScheme.size());
  std::size_t separators = 0;
  for (std::size_t n = separator_at_start(text); n > 0; n = separator_at_start(text)) {
    text.remove_prefix(n);
    ++separators;
  }
  return separators > 0 && !text.empty();
}

// A parameter of the value (after one of scrub::kParameterStarts, or at its start) whose key carries a
// secret or whose value is a bearer credential.
bool has_credential_parameter(std::string_view value) {
  for (std::size_t at = 0; at <= value.size();) {
    auto rest = value.substr(at);
    auto end = rest.find_first_of("=&#;?,");
    if (end != std::string_view::npos && rest[end] == '=' &&
        (is_secret_key(rest.substr(0, end)) || is_bearer_credential(rest.substr(end + 1))))
      return true;
    auto next = value.find_first_of(scrub::kParameterStarts, at);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return false;
}

// The end of the JSON string whose opening quote is at `open` (its closing quote), or npos.
std::size_t json_string_end(std::string_view text, std::size_t open) {
  for (std::size_t at = open + 1; at < text.size(); ++at) {
    if (text[at] == '\\')
      ++at;
    else if (text[at] == '"')
      return at;
  }
  return std::string_view::npos;
}

// Whether the JSON member value at `at` (after its key's ":") is a string that starts with a bearer
// credential.
bool is_bearer_member_value(std::string_view value, std::size_t at) {
  const auto open = value.find_first_not_of(" \t\r\n", at);
  if (open == std::string_view::npos || value[open] != '"') return false;
  const auto close = json_string_end(value, open);
  return is_bearer_credential(
      value.substr(open + 1, (close == std::string_view::npos ? value.size() : close) - open - 1));
}

// A JSON member ("key": ...) anywhere in the value whose key carries a secret or whose value is a string that
// starts with a bearer credential.
bool has_credential_member(std::string_view value) {
  for (auto open = value.find('"'); open != std::string_view::npos;) {
    const auto close = json_string_end(value, open);
    if (close == std::string_view::npos) return false;
    const auto after = value.find_first_not_of(" \t\r\n", close + 1);
    if (after != std::string_view::npos && value[after] == ':' &&
        (is_secret_key(value.substr(open + 1, close - open - 1)) || is_bearer_member_value(value, after + 1)))
      return true;
    open = value.find('"', close + 1);
  }
  return false;
}

// The words of a variable's name in upper case: the runs of letters and digits; empty runs
// (NPM_CONFIG__AUTHTOKEN) give none.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (letter) {
      word += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A word that only numbers a variable: V2, 2.
bool is_number_word(std::string_view word) {
  if (word.starts_with(scrub::kVersionPrefix)) word.remove_prefix(scrub::kVersionPrefix.size());
  return is_digits(word);
}

bool matches(const scrub::Kind& kind, std::string_view word) {
  const bool glued =
      kind.place == scrub::Place::kAnyWordOrGlued || kind.place == scrub::Place::kLastWordOrGlued;
  return word == kind.word || (glued && word.ends_with(kind.word));
}

// A secret's kind that counts wherever it stands in the name.
bool is_secret_word(std::string_view word) {
  return std::any_of(
      std::begin(scrub::kSecretKinds), std::end(scrub::kSecretKinds), [&](const scrub::Kind& kind) {
        const bool anywhere =
            kind.place == scrub::Place::kAnyWord || kind.place == scrub::Place::kAnyWordOrGlued;
        return anywhere && matches(kind, word);
      });
}

// A secret's kind as the name's last word.
bool is_secret_last_word(std::string_view word) {
  return std::any_of(std::begin(scrub::kSecretKinds), std::end(scrub::kSecretKinds),
                     [&](const scrub::Kind& kind) { return matches(kind, word); });
}

// A descriptor that names the secret itself rather than something beside it (kCompoundSecrets,
// kSelfDescribedSecrets).
bool describes_the_secret(const std::vector<std::string>& words) {
  const std::string& last = words.back();
  const std::string& before_last = words[words.size() - 2];
  for (const auto& [kind, descriptor] : scrub::kSelfDescribedSecrets)
    if (last == descriptor && before_last.ends_with(kind)) return true;
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    for (const auto& [first, second] : scrub::kCompoundSecrets) {
      const bool glued = words[i].size() == first.size() + second.size() && words[i].starts_with(first) &&
                         words[i].ends_with(second);
      const bool apart = i > 0 && words[i - 1] == first && words[i] == second;
      if (glued || apart) return true;
    }
  return false;
}

// A secret's file in one word (KEYFILE) before a last word naming its content.
bool is_secret_file_content(const std::vector<std::string>& words) {
  if (words.size() < 2 || !scrub::in(words.back(), scrub::kContentLastWords)) return false;
  std::string_view file = words[words.size() - 2];
  if (!file.ends_with(scrub::kFileWord) || file.size() == scrub::kFileWord.size()) return false;
  file.remove_suffix(scrub::kFileWord.size());
  return is_secret_word(file);
}

// A two-word kind as the name's last words, apart (API_HASH) or glued (APIHASH, TGAPIHASH).
bool ends_with_secret_pair(const std::vector<std::string>& words) {
  return std::any_of(std::begin(scrub::kLastWordPairSecrets), std::end(scrub::kLastWordPairSecrets),
                     [&](const auto& pair) {
                       const auto& [first, second] = pair;
                       const std::string& last = words.back();
                       if (words.size() >= 2 && words[words.size() - 2] == first && last == second)
                         return true;
                       return last.size() >= first.size() + second.size() && last.ends_with(second) &&
                              std::string_view(last).substr(0, last.size() - second.size()).ends_with(first);
                     });
}

bool is_one_time_password_seed(const std::vector<std::string>& words) {
  return words.back() == scrub::kSeedWord &&
         std::any_of(words.begin(), words.end() - 1,
                     [](const auto& word) { return scrub::in(word, scrub::kOneTimePasswordWords); });
}

// bundler's credentials for a host, BUNDLE_<HOST> with the host's dots written "__" (and its dashes "___"):
// BUNDLE_GEMS__CONTRIBSYS__COM holds "user:password" for gems.contribsys.com. Its settings that hold "__"
// too are none.
bool is_bundler_host_credential(std::string_view upper) {
  if (!upper.starts_with(scrub::kBundlerPrefix)) return false;
  std::string rest(upper.substr(scrub::kBundlerPrefix.size()));
  // Dashes first, so that what is left splits at the dots.
  for (auto at = rest.find("___"); at != std::string::npos; at = rest.find("___", at + 1))
    rest.replace(at, 3, "-");
  std::vector<std::string> labels;
  for (std::size_t at = 0;;) {
    auto next = rest.find("__", at);
    labels.push_back(rest.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 2;
  }
  if (labels.size() < 2) return false;
  for (const auto& label : labels) {
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  // A host's last label, its top-level domain, is letters.
  for (char c : labels.back())
    if (!(c >= 'A' && c <= 'Z')) return false;
  if (scrub::in(labels.front(), scrub::kBundlerKeyedSettings)) return false;
  if (labels.size() == 2 && labels.front() == "PATH" && scrub::in(labels.back(), scrub::kBundlerPathSettings))
    return false;
  if (labels.size() == 2 && labels.front() == "GEM" && scrub::in(labels.back(), scrub::kBundlerGemSettings))
    return false;
  return true;
}

// A name of git's numbered configuration, exactly as git reads it.
bool is_git_config_name(std::string_view name) {
  if (name == scrub::kGitConfigCount) return true;
  return std::any_of(std::begin(scrub::kGitConfigNumbered), std::end(scrub::kGitConfigNumbered),
                     [&](std::string_view prefix) {
                       return name.starts_with(prefix) && is_digits(name.substr(prefix.size()));
                     });
}

// The name's words judged by the kinds: the last word first, then the words before a last word that is no
// descriptor.
bool words_hold_credential(std::vector<std::string> words) {
  while (words.size() > 1 && is_number_word(words.back())) words.pop_back();
  const std::string& last = words.back();
  if (words.size() == 1 &&
      std::any_of(std::begin(scrub::kOneWordGluedKinds), std::end(scrub::kOneWordGluedKinds),
                  [&](std::string_view kind) { return last.ends_with(kind); }))
    return true;
  if (is_secret_last_word(last) || ends_with_secret_pair(words) || is_one_time_password_seed(words) ||
      is_secret_file_content(words))
    return true;
  if (scrub::in(last, scrub::kDescriptorLastWords)) return words.size() >= 2 && describes_the_secret(words);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& word) { return is_secret_word(word); });
}

}  // namespace

bool is_credential_name(std::string_view name) {
  std::vector<std::string> words = name_words(name);
  if (words.empty() || is_git_config_name(name)) return false;
  const std::string upper = upper_case(name);
  if (scrub::in(upper, scrub::kOrdinaryNames)) return false;
  return is_bundler_host_credential(upper) || words_hold_credential(std::move(words));
}

bool is_credential_value(std::string_view value) {
  // A URL with user information: scheme "://" then an authority (up to "/", "?" or "#") holding an "@".
  for (auto at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    auto authority = value.substr(at + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return true;
  }
  const std::string lower = lower_case(value);
  for (std::string_view mark : scrub::kSecretValueMarks)
    if (lower.find(mark) != std::string::npos) return true;
  return is_bearer_credential(value) || has_credential_parameter(value) || has_credential_member(value);
}

bool is_credential_entry(std::string_view name, std::string_view value) {
  return is_credential_name(name) || is_credential_value(value);
}

std::vector<std::string> credential_names(
    const std::vector<std::pair<std::string_view, std::string_view>>& environment) {
  std::vector<std::string> names;
  bool git_config_goes = false;
  for (const auto& [name, value] : environment) {
    if (!is_credential_entry(name, value)) continue;
    names.emplace_back(name);
    git_config_goes = git_config_goes || is_git_config_name(name);
  }
  if (!git_config_goes) return names;
  for (const auto& [name, value] : environment)
    if (is_git_config_name(name) && !is_credential_entry(name, value)) names.emplace_back(name);
  return names;
}

void seal_credentials() {
  std::vector<std::pair<std::string_view, std::string_view>> environment;
  std::vector<char*> entries;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    environment.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    entries.push_back(*e);
  }
  const std::vector<std::string> names = credential_names(environment);
  auto& s = sealed();
  std::lock_guard lock(s.mutex);
  std::vector<char*> taken;
  for (std::size_t i = 0; i < environment.size(); ++i) {
    const auto& [name, value] = environment[i];
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    s.values[std::string(name)] = std::string(value);
    taken.push_back(entries[i]);
  }
  for (const auto& [name, value] : s.values) ::unsetenv(name.c_str());
  // The initial strings stay in the block /proc/<pid>/environ reads after they leave the array: blank them.
  // Strings the C library allocated are its own and are left alone.
  auto block = environment_block();
  for (char* e : taken) {
    auto at = reinterpret_cast<std::uintptr_t>(e);
    if (block && at >= block->first && at < block->second) std::memset(e, 0, std::strlen(e));
  }
}

std::vector<std::pair<std::string, std::string>> sealed_credentials() {
  auto& s = sealed();
  std::lock_guard lock(s.mutex);
  return {s.values.begin(), s.values.end()};
}

std::optional<std::string> sealed_credential(std::string_view name) {
  auto& s = sealed();
  std::lock_guard lock(s.mutex);
  auto it = s.values.find(name);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

void forget_sealed_credential(std::string_view name) {
  auto& s = sealed();
  std::lock_guard lock(s.mutex);
  if (auto it = s.values.find(name); it != s.values.end()) s.values.erase(it);
}

}  // namespace trelmont::os
