#pragma once
// Regular expressions over PCRE2 (8-bit code units, UTF-8 subjects). A Pattern is compiled once and is
// immutable, so one pattern may be shared by any number of threads; each thread matches through its own
// Matcher (or the one-shot helpers, which make a matcher per call). Offsets are byte offsets into the
// subject.
//
// Every match runs under match, depth and heap limits (and a bounded JIT stack), so a pattern that backtracks
// without end fails with a RegexError instead of hanging its caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::regex {

// A pattern that does not compile, a subject that is not UTF-8, or a match that hit one of its limits. The
// text is the library's own message; a compile error adds " at offset N" (N the byte offset in the pattern).
class RegexError : public PlatformError {
 public:
  RegexError(std::string message, int code) : PlatformError(std::move(message)), code_(code) {}
  // The PCRE2 error code (negative for match-time errors, positive for compile errors).
  int code() const { return code_; }
  // True when a match gave up on its match, depth or heap limit or on the JIT stack bound.
  bool limit_exceeded() const;

 private:
  int code_;
};

struct Options {
  bool utf = true;                         // the pattern and subjects are UTF-8 (code points, not bytes)
  bool ucp = true;                         // \w, \d, \s, \b and POSIX classes use Unicode properties
  bool caseless = false;                   // (?i)
  bool multiline = false;                  // (?m): ^ and $ also at line breaks
  bool dotall = false;                     // (?s): . also matches a line break
  bool extended = false;                   // (?x)
  bool dollar_endonly = false;             // $ only at the very end (not before a final line feed)
  bool literal = false;                    // the pattern is a plain string, no metacharacters
  bool jit = true;                         // compile to machine code where the platform supports it
  std::uint32_t match_limit = 10'000'000;  // backtracking steps per match attempt
  std::uint32_t depth_limit = 1'000'000;   // nesting of backtracking frames (interpreter only)
  std::uint32_t heap_limit_kib = 262'144;  // backtracking memory per match (interpreter only)
  std::size_t jit_stack_max = 4 << 20;     // bytes of JIT stack per matcher
};

class Pattern;

// One successful match: the offsets of the whole match (group 0) and of each capture group, into a subject
// the caller keeps alive.
class Match {
 public:
  std::size_t begin(std::size_t group = 0) const { return offsets_[2 * group]; }
  std::size_t end(std::size_t group = 0) const { return offsets_[2 * group + 1]; }
  // The number of slots: capture groups + 1.
  std::size_t size() const { return offsets_.size() / 2; }
  // Whether the group took part in the match (false for an unknown group).
  bool matched(std::size_t group) const;
  // The text of the whole match.
  std::string_view text() const { return subject_.substr(begin(), end() - begin()); }
  // The text of a group, or nothing when it did not take part (or does not exist).
  std::optional<std::string_view> group(std::size_t group) const;
  std::optional<std::string_view> group(std::string_view name) const;

 private:
  friend class Matcher;
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // begin and end per slot; npos for a group that did not take part
  std::shared_ptr<const Pattern> pattern_;
};

class Pattern : public std::enable_shared_from_this<Pattern> {
 public:
  struct Impl;
  // Compiles `source`; raises RegexError. Patterns live behind shared pointers so matches can name groups.
  static std::shared_ptr<const Pattern> compile(std::string_view source, const Options& options = {});
  explicit Pattern(std::unique_ptr<Impl> impl);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  const std::string& source() const;
  const Options& options() const;
  // Whether matching runs JIT-compiled code.
  bool jit() const;
  // The number of capture groups (the whole match not counted).
  std::size_t group_count() const;
  // The number of the named group, or nothing.
  std::optional<std::size_t> group_number(std::string_view name) const;
  // Each named group with its number, in the order of their numbers.
  std::vector<std::pair<std::string, std::size_t>> named_groups() const;

  // The first match that starts at or after byte `start`, or nothing. Raises RegexError.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  bool is_match(std::string_view subject) const { return search(subject).has_value(); }
  // Every non-overlapping match from left to right, at most `max` of them. After an empty match the next
  // attempt must not be empty at the same place, then moves on by one character. Raises RegexError.
  std::vector<Match> search_all(std::string_view subject, std::size_t max = SIZE_MAX) const;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Reusable match state for one pattern on one thread: match data, limits and JIT stack are made once, so a
// loop of searches allocates nothing. Not thread-safe; keeps the pattern alive.
class Matcher {
 public:
  // How much of the subject's UTF-8 validity the caller vouches for.
  enum class Utf {
    Check,    // validate the subject (from the start offset on) before matching
    Trusted,  // the subject is known to be valid UTF-8 (an earlier Check of the same bytes, or validated)
  };

  explicit Matcher(std::shared_ptr<const Pattern> pattern);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // Looks for the first match at or after `start`; false when there is none. `not_empty_at_start` refuses
  // an empty match at `start`, `anchored` requires the match to begin at `start`. Raises RegexError.
  // Trusting invalid UTF-8 is undefined behaviour of the library.
  bool search(std::string_view subject, std::size_t start = 0, Utf utf = Utf::Check, bool anchored = false,
              bool not_empty_at_start = false);

  // Offsets of the last successful search.
  std::size_t begin(std::size_t group = 0) const { return ovector_[2 * group]; }
  std::size_t end(std::size_t group = 0) const { return ovector_[2 * group + 1]; }
  bool matched(std::size_t group) const;
  // A copy of the last successful search's offsets.
  Match match() const;
  const Pattern& pattern() const { return *pattern_; }

 private:
  struct State;
  std::shared_ptr<const Pattern> pattern_;
  std::unique_ptr<State> state_;
  std::string_view subject_;
  const std::size_t* ovector_ = nullptr;
};

}  // namespace platform::regex
