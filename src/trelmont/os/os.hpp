#pragma once
// Access to the operating system: environment, home and temporary directories, the running executable, the
// host name, the command-line arguments and process exit. On Linux a path and an environment value are bytes:
// the environment's values, the home, the working folder, the executable's path and the command-line
// arguments pass as the bytes the system holds, never decoded, so that they open, spawn and pass on to
// children as they are; a caller that shows one as text (a prompt, a JSON member, a log line) decodes it as
// fsx::as_text does (U+FFFD) or escapes it. The host name is text, decoded that way. System failures raise
// trelmont::errno_::Errno.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace trelmont::os {

// The variable's value as bytes, or nullopt when it is not set (a variable set to "" gives ""). A credential
// the scrub took out of the environment (seal_credentials, scrub.hpp) is still answered.
std::optional<std::string> getenv(std::string_view name);
// getenv for a value that is text by its kind (a key sent to a provider): one that is not UTF-8 raises
// platform::Failure naming the variable, rather than being sent in another form.
std::optional<std::string> getenv_text(std::string_view name);

// The user's home folder: HOME when set, else the password database's home directory of the real user. A
// home is an absolute path, never the working folder: an empty or relative HOME, or no HOME and no usable
// entry in the password database, raises NoHome, whose message is the one line naming why.
std::string home();
class NoHome : public platform::Failure {
 public:
  explicit NoHome(const std::string& why) : platform::Failure("No home folder to use: " + why), why_(why) {}
  // Why, as "HOME is empty".
  const std::string& why() const { return why_; }

 private:
  std::string why_;
};
// home() for a road that reads or writes beneath the home: it must also be a folder that is there. One that
// does not exist (a service account's /nonexistent) or is no folder raises NoHome naming it ("HOME is
// /nonexistent, which does not exist"); any other failure to reach it is left to whatever opens it.
std::string existing_home();
// The first set of TMPDIR, TMP, TEMP, TEMPDIR (an empty value counts as set), else "/tmp".
std::string tmpdir();
// The current working directory (its bytes); raises platform::Failure("failed to get current working
// directory").
std::string cwd();
// cwd, or "." when it cannot be found.
std::string cwd_or_dot();
// The path of the running executable as the system reports it (not canonicalised).
std::string executable();
// The host name.
std::string gethostname();
// The process's command-line arguments as their bytes, the program path first, as capture_args held them at
// start-up (empty before). An argument is bytes, as a path is (--home, --cwd, --prompt-file name files whose
// names need not be UTF-8); where one becomes text it is decoded as text allows.
const std::vector<std::string>& args();
// Holds the argument vector main was given; called once, on the main thread, before anything reads args().
void capture_args(int argc, char** argv);

// End the process through the C library's exit: exit handlers run and C output buffers are flushed.
[[noreturn]] void exit(std::int32_t status);
[[noreturn]] void os_exit(std::int32_t status);
// Registers a native function with the C library's exit handlers; the outcome is ignored.
void atexit(void (*fn)());

// Raises the soft limit on open descriptors to the hard one, so that a server's connection limit (derived
// from it) is as high as the system lets it be. Failures are ignored.
void raise_descriptor_limit();
// The fewest open descriptors a command runs with: its three standard streams, the event loop's, the signal
// watch's pipe, the log, the home's checked folders and a settings file each read, a connection or two and
// the pipes of a child and its supervisor, with room for a few of each at once.
inline constexpr std::uint64_t kFewestOpenFiles = 64;
// With the soft limit raised as far as the hard one allows: nothing when the process may open at least
// kFewestOpenFiles descriptors, else the one line that says the limit and how to raise it. Asks the system
// only (no descriptor, no thread): it is meant to run first, before anything opens one.
std::optional<std::string> descriptor_shortage();
// The line descriptor_shortage gives at the limits `soft` and `hard` (RLIM_INFINITY for none): nothing when
// `soft` is enough; where `hard` is too low, that limit and who can raise it (root, or the system's limits),
// since no command of the user's shell can; else `ulimit -n` with the fewest, which the hard limit allows.
std::optional<std::string> descriptor_shortage_line(std::uint64_t soft, std::uint64_t hard);

// Native layer: each returns 0 or the errno of the failed call.
std::int32_t setenv(std::string_view name, std::string_view value, bool replace);
// unsetenv also forgets a credential of that name the scrub took (scrub.hpp).
std::int32_t unsetenv(std::string_view name);
std::int32_t chdir(std::string_view path);

}  // namespace trelmont::os
