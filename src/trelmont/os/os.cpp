#include "trelmont/os/os.hpp"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <system_error>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/c/pointer.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/os/scrub.hpp"

namespace trelmont::os {
namespace {

// A value named in a line of text: its bytes as text allows.
std::string shown(std::string_view bytes) { return platform::utf::decode_lossy(bytes); }

// Why there is no home, as the one line the command ends with.
[[noreturn]] void no_home(const std::string& why) { throw NoHome(why); }

// The home `path` taken from `source`, when it is one a home can be.
std::string usable_home(std::string path, const std::string& source) {
  if (path.empty()) no_home(source + " is empty");
  if (path.front() != '/') no_home(source + " is not an absolute path: " + shown(path));
  return path;
}

// Whether HOME named the home (else the password database did).
bool home_from_environment() { return getenv("HOME").has_value(); }

// Buffer size for a sysconf query, with a fallback when the system gives no recommendation.
std::size_t recommended_size(int name, std::size_t fallback) {
  long n = ::sysconf(name);
  return n > 0 ? static_cast<std::size_t>(n) : fallback;
}

}  // namespace

std::optional<std::string> getenv(std::string_view name) {
  if (const char* v = ::getenv(std::string(name).c_str())) return c::copy_cstring(v);
  return sealed_credential(name);
}

std::optional<std::string> getenv_text(std::string_view name) {
  auto value = getenv(name);
  if (value && !platform::utf::is_valid(*value))
    throw platform::Failure("The environment variable " + std::string(name) + " is not UTF-8 text");
  return value;
}

std::string home() {
  if (auto h = getenv("HOME")) return usable_home(std::move(*h), "HOME");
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
    if (rc != 0)
      no_home("HOME is not set and the password database cannot be read: " +
              std::generic_category().message(rc));
    break;
  }
  // Success without an entry: the user is not in the password database, so there is no home to read.
  if (!found)
    no_home("HOME is not set and the password database has no entry for user " + std::to_string(::getuid()));
  return usable_home(c::copy_cstring(entry.pw_dir), "HOME is not set and the password database's home");
}

std::string existing_home() {
  std::string path = home();
  // Its status alone, nothing opened: what is on the way to the product folder is checked before anything
  // there is opened or read.
  struct stat st{};
  const int error = ::stat(path.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : errno;
  if (error != ENOENT && error != ENOTDIR) return path;
  const std::string why = error == ENOENT ? "does not exist" : "is not a folder";
  if (home_from_environment()) no_home("HOME is " + shown(path) + ", which " + why);
  no_home("HOME is not set and the password database's home " + shown(path) + " " + why);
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
  return c::copy_cstring(buf.data());
}

std::string executable() {
  // Linux reports the executable through the /proc/self/exe link; a result that fills the buffer may be
  // cut, so ask again with a larger one.
  std::size_t size = 1024;
  for (;;) {
    std::vector<char> buf(size);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw errno_::Errno(errno);
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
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
  return shown(std::string_view(buf.data(), len));
}

namespace {
std::vector<std::string>& held_args() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

const std::vector<std::string>& args() { return held_args(); }

void capture_args(int argc, char** argv) {
  auto& args = held_args();
  args.assign(argv, argv + argc);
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

std::optional<std::string> descriptor_shortage_line(std::uint64_t soft, std::uint64_t hard) {
  if (soft == RLIM_INFINITY || soft >= kFewestOpenFiles) return std::nullopt;
  const std::string fewest = std::to_string(kFewestOpenFiles);
  const std::string needs = "tarnwick needs at least " + fewest + " open files and ";
  // Past the hard limit only a process with the privilege to raise it may go, so no command of this shell
  // helps a user who is not root: the limit is the system's to raise, for the login or for the service.
  if (hard != RLIM_INFINITY && hard < kFewestOpenFiles)
    return needs + "the hard limit here is " + std::to_string(hard) +
           ", which only root or the system's limits (/etc/security/limits.conf, a service's LimitNOFILE=)"
           " can raise: have it raised to at least " +
           fewest + " and start again";
  return needs + "the limit here is " + std::to_string(soft) + " (the hard limit " +
         (hard == RLIM_INFINITY ? std::string("unlimited") : std::to_string(hard)) +
         "): raise it (`ulimit -n " + fewest + "`) and start again";
}

std::optional<std::string> descriptor_shortage() {
  raise_descriptor_limit();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  return descriptor_shortage_line(lim.rlim_cur, lim.rlim_max);
}

std::int32_t setenv(std::string_view name, std::string_view value, bool replace) {
  if (::setenv(std::string(name).c_str(), std::string(value).c_str(), replace ? 1 : 0) != 0) return errno;
  return 0;
}

std::int32_t unsetenv(std::string_view name) {
  forget_sealed_credential(name);
  if (::unsetenv(std::string(name).c_str()) != 0) return errno;
  return 0;
}

std::int32_t chdir(std::string_view path) {
  if (::chdir(std::string(path).c_str()) != 0) return errno;
  return 0;
}

std::string cwd_or_dot() {
  try {
    return cwd();
  } catch (const std::exception&) {
    return ".";
  }
}

}  // namespace trelmont::os
