#pragma once
// Access to the operating system: environment, home and temporary directories, the running executable, the
// host name, the command-line arguments and process exit. Names and values pass as UTF-8; a value that is
// not UTF-8 raises platform::utf::Utf8Error (nothing is replaced). System failures raise
// trelmont::errno_::Errno.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelmont::os {

// The variable's value, or nullopt when it is not set (a variable set to "" gives ""). A credential taken
// out of the environment by seal_credentials is still answered.
std::optional<std::string> getenv(std::string_view name);

// True for a name that holds a credential, judged by the words of the name (split on "_" and the other
// characters that are not letters or digits, in any case), never by substrings: a word TOKEN, KEY, SECRET,
// PASSWORD, PASSWD, PASS, PASSPHRASE, AUTH, AUTHORIZATION, CREDENTIAL(S), CREDS or COOKIE (and plurals), a
// compound such as APIKEY, ACCESSKEY or PRIVATEKEY, or a word ending in TOKEN, SECRET, PASSWORD or APIKEY
// (AUTHTOKEN, PGPASSWORD); a last word PW, PWD, PASSWD, JWT, TKN, SK, PEM, BEARER or WEBHOOK, or a name
// ending in WEBHOOK_URL (the URL's path is the secret); or one of the known credential names that fit none
// (MYSQL_PWD, GITHUB_PAT). PWD itself (the working directory) and SSH_AUTH_SOCK (the agent's socket, which a
// user's own git and ssh use) are none, and so are names whose words only contain a mark (GIT_AUTHOR_NAME,
// XAUTHORITY, KEYBOARD_LAYOUT, XDG_SESSION_ID, GIT_ASKPASS, PASSAGE_DIR). A name that only names a
// credential file (NETRC, KUBECONFIG, DOCKER_CONFIG, GNUPGHOME) is none.
bool is_credential_name(std::string_view name);
// True for a value that is a URL with user information (scheme://user:password@host/...), or holds, in any
// case, "password=" or "Authorization:", or a query parameter named token, secret, password or key (also as
// the last word of its name: access_token, api_key).
bool is_credential_value(std::string_view value);
// A credential by its name or by its value.
bool is_credential_entry(std::string_view name, std::string_view value);
// Takes every credential variable (is_credential_entry) out of the environment into this process's memory:
// the entries leave the environment (so no child inherits them) and their original bytes, which
// /proc/<pid>/environ shows to other processes of the user, are overwritten. getenv still answers them. Call
// it at start-up, before other threads read the environment.
void seal_credentials();
// The credentials seal_credentials took (name, value), in name order, for a child of this program that
// needs them passed explicitly.
std::vector<std::pair<std::string, std::string>> sealed_credentials();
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
// unsetenv also forgets a sealed credential of that name.
std::int32_t unsetenv(std::string_view name);
std::int32_t chdir(std::string_view path);

}  // namespace trelmont::os
