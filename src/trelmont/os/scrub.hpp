#pragma once
// The credential scrub: which environment entries hold a secret, and taking them out of what children
// inherit. This is the one statement of the rule; the words it speaks of are the tables of scrub_words.hpp
// (named here in brackets), and scrub.cpp applies them.
//
// A name is judged by its words (the runs of letters and digits, in any case), never by substrings, after a
// last word that only numbers it is set aside [kVersionPrefix]. It holds a credential when
// - its last word is a secret's kind [kSecretKinds, by the place each counts in: any word, only the last
//   word, or also glued to the word before], or its last two words are such a kind [kLastWordPairSecrets];
// - or it is one word ending in a kind that counts glued only there [kOneWordGluedKinds];
// - or a word of it is a secret's kind and the last word does not say what the value is instead
//   [kDescriptorLastWords], except where the two words name the secret itself [kCompoundSecrets,
//   kSelfDescribedSecrets];
// - or it names a key file's content [kFileWord, kContentLastWords], a one-time password's seed [kSeedWord,
//   kOneTimePasswordWords] or bundler's credentials for a host [kBundlerPrefix and its settings].
// Whole names that only look like one are none [kOrdinaryNames], and git's numbered configuration is judged
// whole [kGitConfigCount, kGitConfigNumbered] (credential_names).
//
// A value holds a credential when it is a URL with user information (scheme://user:password@host/...), or
// holds, in any case, a mark of one [kSecretValueMarks], or starts with a bearer credential [kBearerScheme,
// kBearerSeparators, then the credential], or has a parameter [after one of kParameterStarts, or at the
// start] or a JSON member (at any depth) whose value starts with one, or whose key is a secret's
// [kSecretParameterKeys], also as the key's last word after "_", "-" or "." [kSecretParameterLastWords].
// scrub_test.cpp holds the examples of each clause.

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
