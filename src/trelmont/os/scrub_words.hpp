#pragma once
// The credential scrub's word table, the one place that says which names and values hold a secret (the rule
// is scrub.hpp's; scrub.cpp applies it). Names are judged by their words in upper case, values by the keys of
// their parameters and JSON members in lower case. Each list is named by what it catches.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace trelmont::os::scrub {

// A secret's kind and where it counts: as any word of the name or only as its last word, and whether also at
// the end of a longer word (glued to the word before it). The last-word kinds are ordinary words elsewhere
// or too short to trust inside a name; a webhook's address is a secret by its path.
enum class Place { kAnyWord, kAnyWordOrGlued, kLastWord, kLastWordOrGlued };
struct Kind {
  std::string_view word;
  Place place;
};
constexpr Kind kSecretKinds[] = {{"TOKEN", Place::kAnyWordOrGlued},
                                 {"TOKENS", Place::kAnyWord},
                                 {"KEY", Place::kAnyWord},
                                 {"KEYS", Place::kAnyWord},
                                 {"SECRET", Place::kAnyWordOrGlued},
                                 {"SECRETS", Place::kAnyWord},
                                 {"PASSWORD", Place::kAnyWordOrGlued},
                                 {"PASSWORDS", Place::kAnyWord},
                                 {"PASSWD", Place::kAnyWordOrGlued},
                                 {"PASS", Place::kAnyWord},
                                 {"PASSPHRASE", Place::kAnyWord},
                                 {"AUTH", Place::kAnyWord},
                                 {"AUTHORIZATION", Place::kAnyWord},
                                 {"CREDENTIAL", Place::kAnyWord},
                                 {"CREDENTIALS", Place::kAnyWord},
                                 {"CREDS", Place::kAnyWord},
                                 {"COOKIE", Place::kAnyWord},
                                 {"COOKIES", Place::kAnyWord},
                                 {"APIKEY", Place::kAnyWordOrGlued},
                                 {"APIKEYS", Place::kAnyWord},
                                 {"ACCESSKEY", Place::kAnyWordOrGlued},
                                 {"SECRETKEY", Place::kAnyWordOrGlued},
                                 {"PRIVATEKEY", Place::kAnyWord},
                                 {"SIGNINGKEY", Place::kAnyWord},
                                 {"MASTERKEY", Place::kAnyWord},
                                 {"AUTHKEY", Place::kAnyWord},
                                 {"SSHKEY", Place::kAnyWord},
                                 {"PW", Place::kLastWord},
                                 {"PWD", Place::kLastWord},
                                 {"JWT", Place::kLastWord},
                                 {"TKN", Place::kLastWord},
                                 {"SK", Place::kLastWord},
                                 {"PEM", Place::kLastWord},
                                 {"BEARER", Place::kLastWord},
                                 {"PAT", Place::kLastWord},
                                 {"SESSION", Place::kLastWord},
                                 {"SALT", Place::kLastWord},
                                 {"OTP", Place::kLastWord},
                                 {"TOTP", Place::kLastWord},
                                 {"HOTP", Place::kLastWord},
                                 {"WEBHOOK", Place::kLastWordOrGlued},
                                 {"WEBHOOKURL", Place::kLastWordOrGlued},
                                 {"WEBHOOKURI", Place::kLastWordOrGlued}};

// Last words that say what the value is, an identifier, a name, a place or a setting, so that a secret's
// kind before them names what it describes, not the value.
constexpr std::string_view kDescriptorLastWords[] = {
    "ID",       "IDS",      "NAME",    "NAMES",    "PATH",   "PATHS",   "DIR",       "DIRS",     "DIRECTORY",
    "FOLDER",   "FILE",     "FILES",   "HOME",     "ROOT",   "URL",     "URLS",      "URI",      "ENDPOINT",
    "HOST",     "PORT",     "SOCK",    "SOCKET",   "STORE",  "TYPE",    "KIND",      "MODE",     "METHOD",
    "METHODS",  "FORMAT",   "STYLE",   "LENGTH",   "SIZE",   "BITS",    "TTL",       "TIME",     "TIMEOUT",
    "EXPIRY",   "LIFETIME", "ENABLED", "DISABLED", "REGION", "VERSION", "ALGORITHM", "PROVIDER", "USER",
    "USERNAME", "EMAIL",    "LABEL",   "CHECKING"};

// A secret's kind of two words, written apart or glued, that stays a secret before any descriptor: half of a
// key pair, the value bound to its secret.
constexpr std::pair<std::string_view, std::string_view> kCompoundSecrets[] = {{"ACCESS", "KEY"}};

// A secret's kind of two words that counts as the name's last words, written apart or glued (also to the word
// before): an API hash, Telegram's login secret beside its public API id.
constexpr std::pair<std::string_view, std::string_view> kLastWordPairSecrets[] = {{"API", "HASH"}};

// A kind (also glued to the word before it) followed by the last word that names the secret itself: a
// secret's or a token's identifier, a webhook's address.
constexpr std::pair<std::string_view, std::string_view> kSelfDescribedSecrets[] = {
    {"SECRET", "ID"}, {"TOKEN", "ID"}, {"WEBHOOK", "URL"}, {"WEBHOOK", "URI"}};

// A secret's file named in one word, a kind glued to FILE, before a last word saying that the value is the
// file's content.
constexpr std::string_view kFileWord = "FILE";
constexpr std::string_view kContentLastWords[] = {"JSON", "CONTENT", "CONTENTS", "DATA", "BASE64", "B64"};

// Last words that only number a variable, set aside before the name is judged: a version (V2) or a count.
constexpr std::string_view kVersionPrefix = "V";

// Words that make a last word SEED a one-time password's seed.
constexpr std::string_view kSeedWord = "SEED";
constexpr std::string_view kOneTimePasswordWords[] = {"OTP", "TOTP", "HOTP", "MFA", "2FA", "TWOFA"};

// Kinds that count glued to the word before them only in a name of one word (SSHPASS, MYSQLPASS): in a
// longer name a word ending in them is a program's (GIT_ASKPASS, SSH_ASKPASS).
constexpr std::string_view kOneWordGluedKinds[] = {"PASS"};

// Whole names that look like a secret's and are not: the shell's working directory, the display manager's
// session name, nss_wrapper's account file, Vault's client key file.
constexpr std::string_view kOrdinaryNames[] = {"PWD", "DESKTOP_SESSION", "NSS_WRAPPER_PASSWD",
                                               "VAULT_CLIENT_KEY"};

// git's numbered configuration: GIT_CONFIG_COUNT entries of GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>.
constexpr std::string_view kGitConfigCount = "GIT_CONFIG_COUNT";
constexpr std::string_view kGitConfigNumbered[] = {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"};

// The settings of bundler whose names hold "__" like a host's credentials do: the first part of the name
// after BUNDLE_, and for PATH and GEM the second part too.
constexpr std::string_view kBundlerPrefix = "BUNDLE_";
constexpr std::string_view kBundlerKeyedSettings[] = {"BUILD", "LOCAL", "MIRROR"};
constexpr std::string_view kBundlerPathSettings[] = {"SYSTEM"};
constexpr std::string_view kBundlerGemSettings[] = {"BUNDLE", "CHANGELOG", "CI",      "COC",
                                                    "LINTER", "MIT",       "RUBOCOP", "TEST"};

// Where a value's parameter starts besides the value's own start: a URL query's and a connection string's
// separators, and the comma of a header list (OTEL_EXPORTER_OTLP_HEADERS="api-key=...,x-tenant=...").
constexpr std::string_view kParameterStarts = "?&;,";

// Keys of a value's parameters (URL query, connection string, header list) and JSON members that carry a
// secret, alone or as the last word of the key after "_", "-" or ".".
constexpr std::string_view kSecretParameterKeys[] = {"token",
                                                     "secret",
                                                     "password",
                                                     "passwd",
                                                     "pwd",
                                                     "key",
                                                     "apikey",
                                                     "authorization",
                                                     "sig",
                                                     "signature",
                                                     "accountkey",
                                                     "sharedaccesskey",
                                                     "sharedaccesssignature"};
constexpr std::string_view kSecretParameterLastWords[] = {"token", "secret",    "password",
                                                          "key",   "signature", "authorization"};

// Text that carries a credential wherever it stands in a value: a connection string's password, a header
// line.
constexpr std::string_view kSecretValueMarks[] = {"password=", "authorization:"};

// The scheme of a bearer credential, which makes the value (or a parameter's or a JSON member's value) a
// credential when it starts with it, one or more separators (blanks, plain or URL-encoded: the header allows
// more than one) and the credential: "Bearer abc", "Bearer  abc", "x-auth=Bearer%20abc".
constexpr std::string_view kBearerScheme = "bearer";
constexpr std::string_view kBearerSeparators[] = {" ", "\t", "%20"};

template <std::size_t N>
bool in(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

}  // namespace trelmont::os::scrub
