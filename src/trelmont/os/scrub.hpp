#pragma once
// The credential scrub: which environment entries hold a secret, and taking them out of what children
// inherit. This is the one statement of the rule; its words are in scrub_words.hpp, and scrub.cpp applies
// them.
//
// A name is judged by its words (the runs of letters and digits, in any case), never by substrings, after a
// last word that only numbers it is set aside (CI_JOB_JWT_V2 is judged as CI_JOB_JWT). It holds a credential
// when
// - its last word is a secret's kind: TOKEN, KEY, SECRET, PASSWORD, PASS, AUTH, CREDENTIALS, COOKIE..., some
//   also glued to the word before (AUTHTOKEN, PGPASSWORD, CLIENTSECRET), or a kind that counts only as the
//   last word (PAT, SESSION, SALT, JWT, PWD, OTP, WEBHOOK: GH_PAT, FASTLANE_SESSION, DISCORD_WEBHOOK), or the
//   last two words are API HASH, also glued (TELEGRAM_API_HASH, TELEGRAM_APIHASH);
// - or it is one word ending in PASS, PASSWORD or TOKEN (SSHPASS, MYSQLPASSWORD, GITHUBTOKEN); in a longer
//   name a word ending in PASS is a program's (GIT_ASKPASS), and PASS inside a word is none (PASSAGE_DIR);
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
// numbered configuration (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>), which is judged
// whole (credential_names).
//
// A value holds a credential when it is a URL with user information (scheme://user:password@host/...), or
// holds, in any case, "password=" or "Authorization:", or starts with a bearer credential (the scheme, one
// or more blanks or "%20", then the credential: "Bearer abc", "Bearer  abc", "Bearer%20abc"), or has a
// parameter (key=..., after "?", "&", ";" or the "," of a header list, or at the start) or a JSON member
// ("key": ..., at any depth) whose value starts with one, or whose key is token, secret, password, passwd,
// pwd, key, apikey, authorization, sig, signature, AccountKey, SharedAccessKey or SharedAccessSignature,
// also as the key's last word after "_", "-" or "." (access_token, X-Amz-Signature,
// spring.datasource.password, api-key, Proxy-Authorization): OTEL_EXPORTER_OTLP_HEADERS=authorization=Bearer
// ... and {"headers":{"X-Auth":"Bearer ..."}} are ones.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelmont::os {

// True for a name that holds a credential (the rule above).
bool is_credential_name(std::string_view name);
// True for a value that holds a credential (the rule above).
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
// /proc/<pid>/environ shows to other processes of the user, are overwritten. getenv (os.hpp) still answers
// them. Call it at start-up, before other threads read the environment.
void seal_credentials();
// The credentials seal_credentials took (name, value), in name order, for a child of this program that
// needs them passed explicitly.
std::vector<std::pair<std::string, std::string>> sealed_credentials();
// The value seal_credentials took for `name`, or nullopt.
std::optional<std::string> sealed_credential(std::string_view name);
// Forgets the credential seal_credentials took for `name`, if any (an unsetenv of it).
void forget_sealed_credential(std::string_view name);

}  // namespace trelmont::os
