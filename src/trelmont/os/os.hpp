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

// True for a name that holds a credential. The rule, with the one word table in scrub_words.hpp: a name is
// judged by its words (the runs of letters and digits, in any case), never by substrings, after a last word
// that only numbers it is set aside (CI_JOB_JWT_V2 is judged as CI_JOB_JWT). It holds a credential when
// - its last word is a secret's kind: TOKEN, KEY, SECRET, PASSWORD, AUTH, CREDENTIALS, COOKIE..., some also
//   glued to the word before (AUTHTOKEN, PGPASSWORD, CLIENTSECRET), or a kind that counts only as the last
//   word (PAT, SESSION, SALT, JWT, PWD, OTP, WEBHOOK: GH_PAT, FASTLANE_SESSION, DISCORD_WEBHOOK), or the
//   last two words are API HASH, also glued (TELEGRAM_API_HASH, TELEGRAM_APIHASH);
// - or a word of it is such a kind and the last word does not say what the value is instead: a descriptor
//   (ID, NAME, PATH, DIR, FILE, URL, STORE, TYPE, MODE, METHOD, TIME, CHECKING...) makes AWS_KMS_KEY_ID,
//   SSH_KEY_PATH, OAUTH_TOKEN_URL, GCM_CREDENTIAL_STORE, POSTGRES_HOST_AUTH_METHOD, PASSWORD_STORE_CLIP_TIME
//   and ANSIBLE_HOST_KEY_CHECKING none, except where it names the secret itself: an access key's
//   (AWS_ACCESS_KEY_ID, ALIBABA_CLOUD_ACCESSKEY_ID), a secret's or a token's identifier (VAULT_SECRET_ID,
//   VAULT_DEV_ROOT_TOKEN_ID), a webhook's address (SLACK_WEBHOOK_URL, SLACKWEBHOOK_URL);
// - or it names a key file's content (GOOGLE_CLOUD_KEYFILE_JSON), a one-time password's seed (TOTP_SEED) or
//   bundler's credentials for a host (BUNDLE_GEMS__CONTRIBSYS__COM; its settings BUNDLE_PATH,
//   BUNDLE_BUILD__<GEM>... are none).
// PWD, DESKTOP_SESSION, NSS_WRAPPER_PASSWD and VAULT_CLIENT_KEY (a file's path) are none, and so is git's
// numbered configuration (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>): credential_names
// judges it whole.
bool is_credential_name(std::string_view name);
// True for a value that is a URL with user information (scheme://user:password@host/...), or holds, in any
// case, "password=" or "Authorization:", or starts with a bearer credential ("Bearer abc", "Bearer%20abc"),
// or has a parameter (key=..., after "?", "&", ";" or the "," of a header list, or at the start) whose value
// starts with one or whose key, like a JSON member's ("key": ...), is token, secret, password, passwd, pwd,
// key, apikey, authorization, sig, signature, AccountKey, SharedAccessKey or SharedAccessSignature, also
// as the key's last word after "_", "-" or "." (access_token, X-Amz-Signature, spring.datasource.password,
// api-key, Proxy-Authorization): OTEL_EXPORTER_OTLP_HEADERS=authorization=Bearer ... is one.
bool is_credential_value(std::string_view value);
// A credential by its name or by its value.
bool is_credential_entry(std::string_view name, std::string_view value);
// The names of the entries of `environment` (name, value) that a child must not get: every credential entry
// and, when one of them belongs to git's numbered configuration (an http.extraheader value carrying a token),
// all of that configuration, so that git sees none of it rather than a part it cannot parse.
std::vector<std::string> credential_names(
    const std::vector<std::pair<std::string_view, std::string_view>>& environment);
// Takes every credential variable (credential_names) out of the environment into this process's memory:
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
