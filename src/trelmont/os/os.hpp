#pragma once
// Access to the operating system: environment, home and temporary directories, the running executable, the
// host name, the command-line arguments and process exit. Names and values pass as UTF-8; a value that is
// not UTF-8 raises platform::utf::Utf8Error (nothing is replaced). System failures raise
// trelmont::errno_::Errno.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelmont::os {

// The variable's value, or nullopt when it is not set (a variable set to "" gives ""). A credential the
// scrub took out of the environment (seal_credentials, scrub.hpp) is still answered.
std::optional<std::string> getenv(std::string_view name);

// HOME when set (even empty), else the password database's home directory of the real user.
std::string home();
// home, or "." when it cannot be found.
std::string home_or_dot();
// The first set of TMPDIR, TMP, TEMP, TEMPDIR (an empty value counts as set), else "/tmp".
std::string tmpdir();
// The current working directory; raises platform::Failure("failed to get current working directory").
std::string cwd();
// cwd, or "." when it cannot be found.
std::string cwd_or_dot();
// The path of the running executable as the system reports it (not canonicalised).
std::string executable();
// The host name.
std::string gethostname();
// The command-line arguments, the program name first.
std::vector<std::string> args();

// End the process through the C library's exit: exit handlers run and C output buffers are flushed.
[[noreturn]] void exit(std::int32_t status);
[[noreturn]] void os_exit(std::int32_t status);
// Registers a native function with the C library's exit handlers; the outcome is ignored.
void atexit(void (*fn)());

// Raises the soft limit on open descriptors to the hard one, so that a server's connection limit (derived
// from it) is as high as the system lets it be. Failures are ignored.
void raise_descriptor_limit();

// Native layer: each returns 0 or the errno of the failed call.
std::int32_t setenv(std::string_view name, std::string_view value, bool replace);
// unsetenv also forgets a credential of that name the scrub took (scrub.hpp).
std::int32_t unsetenv(std::string_view name);
std::int32_t chdir(std::string_view path);

}  // namespace trelmont::os
