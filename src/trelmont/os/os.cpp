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

// A query parameter of a URL in the value whose name is token, secret, password or key, alone or as the
// last word of the name (access_token, api_key, client-secret).
bool has_credential_parameter(std::string_view value) {
  static constexpr std::string_view kWords[] = {"token", "secret", "password", "key"};
  for (std::size_t at = value.find_first_of("?&"); at != std::string_view::npos;
       at = value.find_first_of("?&", at + 1)) {
    auto rest = value.substr(at + 1);
    auto end = rest.find_first_of("=&#");
    if (end == std::string_view::npos || rest[end] != '=') continue;
    std::string name = lower_case(rest.substr(0, end));
    for (auto word : kWords) {
      if (name == word) return true;
      if (name.size() > word.size() && name.ends_with(word)) {
        char before = name[name.size() - word.size() - 1];
        if (before == '_' || before == '-' || before == '.') return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace {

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

bool one_of(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// A word that marks a credential wherever it stands in the name. Words are compared whole, so AUTHOR,
// XAUTHORITY, KEYBOARD, MONKEY, SESSION, PASSAGE and ASKPASS are none.
bool is_mark_word(std::string_view word) {
  if (one_of(word, {"TOKEN",         "TOKENS",     "KEY",         "KEYS",      "SECRET",     "SECRETS",
                    "PASSWORD",      "PASSWORDS",  "PASSWD",      "PASS",      "PASSPHRASE", "AUTH",
                    "AUTHORIZATION", "CREDENTIAL", "CREDENTIALS", "CREDS",     "COOKIE",     "COOKIES",
                    "APIKEY",        "APIKEYS",    "ACCESSKEY",   "SECRETKEY", "PRIVATEKEY", "SIGNINGKEY",
                    "MASTERKEY",     "AUTHKEY",    "SSHKEY"}))
    return true;
  // The compounds written as one word: AUTHTOKEN, ACCESSTOKEN, GHTOKEN, PGPASSWORD, CLIENTSECRET, MYAPIKEY.
  for (std::string_view end : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "APIKEY", "ACCESSKEY", "SECRETKEY"})
    if (word.ends_with(end)) return true;
  return false;
}

}  // namespace

bool is_credential_name(std::string_view name) {
  const std::vector<std::string> words = name_words(name);
  if (words.empty()) return false;
  const std::string upper = upper_case(name);
  // The agent's socket is no secret itself: a user's own git push and ssh need it to use the loaded keys.
  // PWD alone is the shell's working directory.
  if (upper == "SSH_AUTH_SOCK" || upper == "PWD") return false;
  if (one_of(upper, {"MYSQL_PWD", "GITHUB_PAT"})) return true;
  for (const auto& word : words)
    if (is_mark_word(word)) return true;
  // The short forms as the last word: DB_PWD, LDAP_BIND_PW, CI_JOB_JWT, VAULT_TKN, STRIPE_SK, PRIVATE_PEM,
  // BEARER; and a webhook's URL, whose path is the secret (SLACK_WEBHOOK, SLACK_WEBHOOK_URL).
  const std::string& last = words.back();
  if (one_of(last, {"PW", "PWD", "PASSWD", "JWT", "TKN", "SK", "PEM", "BEARER", "WEBHOOK", "WEBHOOKURL"}))
    return true;
  return words.size() >= 2 && last == "URL" && words[words.size() - 2] == "WEBHOOK";
}

bool is_credential_value(std::string_view value) {
  // A URL with user information: scheme "://" then an authority (up to "/", "?" or "#") holding an "@".
  for (auto at = value.find("://"); at != std::string_view::npos; at = value.find("://", at + 3)) {
    auto authority = value.substr(at + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return true;
  }
  // A connection string's password ("host=db password=x", "...?password=x"), a header line that carries a
  // credential (git's http.extraheader in GIT_CONFIG_PARAMETERS), or a URL's token or key parameter.
  const std::string lower = lower_case(value);
  if (lower.find("password=") != std::string::npos || lower.find("authorization:") != std::string::npos)
    return true;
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
