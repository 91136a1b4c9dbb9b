#include "trelmont/os/os.hpp"

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/error.hpp"
#include "platform/utf.hpp"
#include "trelmont/c/pointer.hpp"
#include "trelmont/errno/errno.hpp"

extern char** environ;

namespace trelmont::os {
namespace {

using platform::utf::decode_strict;

// Buffer size for a sysconf query, with a fallback when the system gives no recommendation.
std::size_t recommended_size(int name, std::size_t fallback) {
  long n = ::sysconf(name);
  return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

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
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

}  // namespace

std::optional<std::string> getenv(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  if (!v) {
    auto& s = sealed();
    std::lock_guard lock(s.mutex);
    auto it = s.values.find(name);
    if (it == s.values.end()) return std::nullopt;
    return decode_strict(it->second);
  }
  return decode_strict(c::copy_cstring(v));
}

namespace {

// The credential scrub's word table, the one place that says which names and values hold a secret. Names
// are judged by their words (the runs between underscores and the other characters an environment name may
// hold besides letters and digits, compared in upper case, never as substrings); values by the keys of
// their parameters. Each list is named by what it catches.
namespace scrub {

// A word naming a secret's kind wherever it stands in the name (GITHUB_TOKEN, AWS_SECRET_ACCESS_KEY,
// DOCKER_AUTH_CONFIG, GOOGLE_APPLICATION_CREDENTIALS), unless the name's last word says the value is
// something else (below). Whole words only: AUTHOR, XAUTHORITY, KEYBOARD, MONKEY, PASSAGE and ASKPASS are
// none.
constexpr std::string_view kSecretWords[] = {
    "TOKEN",       "TOKENS",     "KEY",        "KEYS",       "SECRET",  "SECRETS",       "PASSWORD",
    "PASSWORDS",   "PASSWD",     "PASS",       "PASSPHRASE", "AUTH",    "AUTHORIZATION", "CREDENTIAL",
    "CREDENTIALS", "CREDS",      "COOKIE",     "COOKIES",    "APIKEY",  "APIKEYS",       "ACCESSKEY",
    "SECRETKEY",   "PRIVATEKEY", "SIGNINGKEY", "MASTERKEY",  "AUTHKEY", "SSHKEY"};

// The same kinds written glued to the word before them: AUTHTOKEN, GHTOKEN, PGPASSWORD, CLIENTSECRET.
constexpr std::string_view kSecretWordEndings[] = {"TOKEN",  "SECRET",    "PASSWORD", "PASSWD",
                                                   "APIKEY", "ACCESSKEY", "SECRETKEY"};

// Kinds that name a secret only as the name's last word, being ordinary words elsewhere or too short to
// trust inside a name: DB_PWD, LDAP_BIND_PW, CI_JOB_JWT, VAULT_TKN, STRIPE_SK, PRIVATE_PEM, BEARER, GH_PAT
// (a personal access token), FASTLANE_SESSION (a login cookie), APP_SALT, NPM_OTP.
constexpr std::string_view kSecretLastWords[] = {"PW",     "PWD", "PASSWD",  "JWT",  "TKN", "SK",   "PEM",
                                                 "BEARER", "PAT", "SESSION", "SALT", "OTP", "TOTP", "HOTP"};

// The last word of a webhook's address, whose path is the secret, also glued to the word before it:
// DISCORD_WEBHOOK, SLACKWEBHOOK, SLACK_WEBHOOKURL.
constexpr std::string_view kWebhookEndings[] = {"WEBHOOK", "WEBHOOKURL", "WEBHOOKURI"};

// Last words that say what the value is, an identifier, a name, a place or a setting, so that a secret's
// kind before them names what it describes, not the value: AWS_KMS_KEY_ID, KEY_VAULT_NAME, SSH_KEY_PATH,
// PASSWORD_STORE_DIR, HF_TOKEN_FILE, SESSION_COOKIE_NAME, OAUTH_TOKEN_URL, AUTH_TYPE, SSH_AUTH_SOCK,
// PASSWORD_MIN_LENGTH.
constexpr std::string_view kDescriptorLastWords[] = {
    "ID",     "IDS",     "NAME",      "NAMES",    "PATH",    "PATHS",    "DIR",      "DIRS",    "DIRECTORY",
    "FOLDER", "FILE",    "FILES",     "HOME",     "ROOT",    "URL",      "URLS",     "URI",     "ENDPOINT",
    "HOST",   "PORT",    "SOCK",      "SOCKET",   "TYPE",    "KIND",     "MODE",     "FORMAT",  "STYLE",
    "LENGTH", "SIZE",    "BITS",      "TTL",      "TIMEOUT", "EXPIRY",   "LIFETIME", "ENABLED", "DISABLED",
    "REGION", "VERSION", "ALGORITHM", "PROVIDER", "USER",    "USERNAME", "EMAIL",    "LABEL"};

// A secret's kind made of two words that stays a secret before a descriptor: AWS_ACCESS_KEY_ID and
// ALIBABA_CLOUD_ACCESS_KEY_ID are half of a key pair, the value bound to its secret.
constexpr std::pair<std::string_view, std::string_view> kCompoundSecrets[] = {{"ACCESS", "KEY"}};

// Words that make a last word SEED a one-time password's seed (TOTP_SEED, MFA_SEED); PYTHONHASHSEED and
// RANDOM_SEED stay.
constexpr std::string_view kOneTimePasswordWords[] = {"OTP", "TOTP", "HOTP", "MFA", "2FA", "TWOFA"};

// Whole names that look like a secret's and are not: the shell's working directory and the display
// manager's session name.
constexpr std::string_view kOrdinaryNames[] = {"PWD", "DESKTOP_SESSION"};

// The settings of bundler whose names hold "__" like a host's credentials do (BUNDLE_PATH__SYSTEM,
// BUNDLE_BUILD__NOKOGIRI, BUNDLE_GEM__TEST): the first part of the name after BUNDLE_, and for GEM the
// second part too.
constexpr std::string_view kBundlerKeyedSettings[] = {"BUILD", "LOCAL", "MIRROR"};
constexpr std::string_view kBundlerPathSettings[] = {"SYSTEM"};
constexpr std::string_view kBundlerGemSettings[] = {
    "BUNDLE", "CHANGELOG", "CI", "COC", "GITHUB_USERNAME", "LINTER", "MIT", "RUBOCOP", "TEST"};

// Keys of a value's parameters (URL query, connection string) that carry a secret, alone or as the last
// word of the key (access_token, api_key, client-secret, X-Amz-Signature): Azure's AccountKey,
// SharedAccessKey and SharedAccessSignature, a shared access signature's sig.
constexpr std::string_view kSecretParameterKeys[] = {"token",
                                                     "secret",
                                                     "password",
                                                     "passwd",
                                                     "pwd",
                                                     "key",
                                                     "sig",
                                                     "signature",
                                                     "accountkey",
                                                     "sharedaccesskey",
                                                     "sharedaccesssignature"};
constexpr std::string_view kSecretParameterLastWords[] = {"token", "secret", "password", "key", "signature"};

// Text that carries a credential wherever it stands in a value: a connection string's password
// ("host=db password=x"), a header line (git's http.extraheader in GIT_CONFIG_PARAMETERS).
constexpr std::string_view kSecretValueMarks[] = {"password=", "authorization:"};

template <std::size_t N>
bool in(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

template <std::size_t N>
bool ends_with_one(std::string_view word, const std::string_view (&list)[N]) {
  return std::any_of(std::begin(list), std::end(list),
                     [&](std::string_view end) { return word.ends_with(end); });
}

}  // namespace scrub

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

// A parameter of the value (after "?", "&" or ";", or at its start) whose key, in any case, carries a
// secret (scrub::kSecretParameterKeys), alone or as the last word after "_", "-" or ".".
bool has_credential_parameter(std::string_view value) {
  for (std::size_t at = 0; at <= value.size();) {
    auto rest = value.substr(at);
    auto end = rest.find_first_of("=&#;?");
    if (end != std::string_view::npos && rest[end] == '=') {
      std::string key = lower_case(rest.substr(0, end));
      while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.erase(0, 1);
      // Only a key's own characters: "31:*.key=" of a colour table is no parameter.
      const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
      });
      if (!plain) key.clear();
      if (scrub::in(key, scrub::kSecretParameterKeys)) return true;
      for (std::string_view word : scrub::kSecretParameterLastWords) {
        if (key.size() > word.size() && key.ends_with(word)) {
          char before = key[key.size() - word.size() - 1];
          if (before == '_' || before == '-' || before == '.') return true;
        }
      }
    }
    auto next = value.find_first_of("?&;", at);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return false;
}

// The words of a variable's name in upper case: the runs between underscores (and the other characters an
// environment name may hold besides letters and digits); empty runs (NPM_CONFIG__AUTHTOKEN) give none.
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

bool is_secret_word(std::string_view word) {
  return scrub::in(word, scrub::kSecretWords) || scrub::ends_with_one(word, scrub::kSecretWordEndings);
}

// bundler's credentials for a host, BUNDLE_<HOST> with the host's dots written "__" (and its dashes "___"):
// BUNDLE_GEMS__CONTRIBSYS__COM holds "user:password" for gems.contribsys.com. Its settings that hold "__"
// too are none.
bool is_bundler_host_credential(std::string_view upper) {
  constexpr std::string_view kPrefix = "BUNDLE_";
  if (!upper.starts_with(kPrefix)) return false;
  std::string rest(upper.substr(kPrefix.size()));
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

}  // namespace

bool is_credential_name(std::string_view name) {
  const std::vector<std::string> words = name_words(name);
  if (words.empty()) return false;
  const std::string upper = upper_case(name);
  if (scrub::in(upper, scrub::kOrdinaryNames)) return false;
  if (is_bundler_host_credential(upper)) return true;
  const std::string& last = words.back();
  const std::string* before_last = words.size() >= 2 ? &words[words.size() - 2] : nullptr;
  // The secret's kind as the last word, or glued to it.
  if (is_secret_word(last) || scrub::in(last, scrub::kSecretLastWords) ||
      scrub::ends_with_one(last, scrub::kWebhookEndings))
    return true;
  if (last == "SEED" && std::any_of(words.begin(), words.end() - 1, [](const std::string& word) {
        return scrub::in(word, scrub::kOneTimePasswordWords);
      }))
    return true;
  if (scrub::in(last, scrub::kDescriptorLastWords)) {
    // A webhook's address: SLACK_WEBHOOK_URL, SLACKWEBHOOK_URL.
    if (before_last && (last == "URL" || last == "URI") && before_last->ends_with("WEBHOOK")) return true;
    // A two-word kind that stays a secret before its descriptor: AWS_ACCESS_KEY_ID.
    for (std::size_t i = 1; i + 1 < words.size(); ++i)
      for (const auto& [first, second] : scrub::kCompoundSecrets)
        if (words[i - 1] == first && words[i] == second) return true;
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "ACCESSKEY") return true;
    return false;
  }
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& word) { return is_secret_word(word); });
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
  return has_credential_parameter(value);
}

bool is_credential_entry(std::string_view name, std::string_view value) {
  return is_credential_name(name) || is_credential_value(value);
}

void seal_credentials() {
  std::vector<char*> entries;
  auto& s = sealed();
  std::lock_guard lock(s.mutex);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !is_credential_entry(entry.substr(0, eq), entry.substr(eq + 1)))
      continue;
    s.values[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    entries.push_back(*e);
  }
  for (const auto& [name, value] : s.values) ::unsetenv(name.c_str());
  // The initial strings stay in the block /proc/<pid>/environ reads after they leave the array: blank them.
  // Strings the C library allocated are its own and are left alone.
  auto block = environment_block();
  for (char* e : entries) {
    auto at = reinterpret_cast<std::uintptr_t>(e);
    if (block && at >= block->first && at < block->second) std::memset(e, 0, std::strlen(e));
  }
}

std::vector<std::pair<std::string, std::string>> sealed_credentials() {
  auto& s = sealed();
  std::lock_guard lock(s.mutex);
  return {s.values.begin(), s.values.end()};
}

std::string home() {
  if (auto h = getenv("HOME")) return *h;
  std::vector<char> buf(recommended_size(_SC_GETPW_R_SIZE_MAX, 16384));
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // A buffer too small for this entry: grow it rather than fail on a system with a low recommendation.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) throw errno_::Errno(rc);
    break;
  }
  // Success without an entry: the user is not in the password database, so there is no home to read.
  if (!found) throw errno_::Errno(ENOENT);
  return decode_strict(c::copy_cstring(entry.pw_dir));
}

std::string tmpdir() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (auto v = getenv(name)) return *v;
  }
  return "/tmp";
}

std::string cwd() {
  std::vector<char> buf(PATH_MAX);
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE || buf.size() >= (1u << 20))
      throw platform::Failure("failed to get current working directory");
    buf.resize(buf.size() * 2);
  }
  // A path that is not UTF-8 cannot be a text of ours; treat it like an unreadable directory.
  try {
    return decode_strict(c::copy_cstring(buf.data()));
  } catch (const platform::utf::Utf8Error&) {
    throw platform::Failure("failed to get current working directory");
  }
}

std::string executable() {
  // Linux reports the executable through the /proc/self/exe link; a result that fills the buffer may be
  // cut, so ask again with a larger one.
  std::size_t size = 1024;
  for (;;) {
    std::vector<char> buf(size);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw errno_::Errno(errno);
    if (static_cast<std::size_t>(n) < buf.size()) return decode_strict(std::string_view(buf.data(), n));
    size *= 2;
  }
}

std::string gethostname() {
  std::vector<char> buf(recommended_size(_SC_HOST_NAME_MAX, 255));
  for (;;) {
    if (::gethostname(buf.data(), buf.size()) == 0) break;
    int e = errno;
    if (e != ENAMETOOLONG) throw errno_::Errno(e);
    buf.resize(buf.size() * 2);
  }
  auto* nul = static_cast<const char*>(std::memchr(buf.data(), 0, buf.size()));
  std::size_t len = nul ? static_cast<std::size_t>(nul - buf.data()) : buf.size();
  return decode_strict(std::string_view(buf.data(), len));
}

std::vector<std::string> args() {
  // The kernel keeps the argument vector of the process; each argument ends with a NUL byte.
  static const std::vector<std::string> cached = [] {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      out.push_back(platform::utf::decode_lossy(std::string_view(all).substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }();
  return cached;
}

void exit(std::int32_t status) { std::exit(status); }
void os_exit(std::int32_t status) { std::exit(status); }
void atexit(void (*fn)()) { (void)std::atexit(fn); }

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::int32_t setenv(std::string_view name, std::string_view value, bool replace) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), replace ? 1 : 0) != 0) return errno;
  return 0;
}

std::int32_t unsetenv(std::string_view name) {
  {
    auto& s = sealed();
    std::lock_guard lock(s.mutex);
    if (auto it = s.values.find(name); it != s.values.end()) s.values.erase(it);
  }
  if (::unsetenv(std::string(name).c_str()) != 0) return errno;
  return 0;
}

std::int32_t chdir(std::string_view path) {
  if (::chdir(std::string(path).c_str()) != 0) return errno;
  return 0;
}

std::string home_or_dot() {
  try {
    return home();
  } catch (const std::exception&) {
    return ".";
  }
}

std::string cwd_or_dot() {
  try {
    return cwd();
  } catch (const std::exception&) {
    return ".";
  }
}

}  // namespace trelmont::os
