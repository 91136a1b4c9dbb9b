/*
 * Wraps PCRE2 for 8-bit subjects. Pattern::compile turns source and options into an immutable
 * Pattern held by shared_ptr; a Matcher keeps that pattern alive and owns the match data, limits
 * and JIT stack that a search writes to. Each search overwrites the matcher's offsets, so match()
 * copies them into a Match that later searches leave alone. Pattern::search and search_all create
 * a Matcher per call, which lets one Pattern serve several callers, while a single Matcher must
 * not be used by two threads at once.
 */
#include "platform/text/regex.hpp"

// Must come before pcre2.h, which uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <new>

namespace platform::regex {

namespace {

// PCRE2 gives the length without the terminating zero, or a negative value for a code it does not
// know; then the bare number is reported.
std::string error_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// PCRE2 refuses flags such as PCRE2_MULTILINE together with PCRE2_LITERAL, so the early return
// also keeps a literal pattern with those options from failing to compile.
std::uint32_t compile_flags(const Options& o) {
  std::uint32_t flags = 0;
  if (o.utf) flags |= PCRE2_UTF;
  if (o.caseless) flags |= PCRE2_CASELESS;
  // A literal pattern has no classes, anchors or layout for the other options to change.
  if (o.literal) return flags | PCRE2_LITERAL;
  if (o.ucp) flags |= PCRE2_UCP;
  if (o.multiline) flags |= PCRE2_MULTILINE;
  if (o.dotall) flags |= PCRE2_DOTALL;
  if (o.extended) flags |= PCRE2_EXTENDED;
  if (o.dollar_endonly) flags |= PCRE2_DOLLAR_ENDONLY;
  return flags;
}

// The library is asked once, on the first call; later calls reuse the answer.
bool jit_available() {
  static const bool available = [] {
    std::uint32_t yes = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &yes) >= 0 && yes == 1;
  }();
  return available;
}

// Where the next attempt of a global search starts after an empty match at `at`: one character further.
std::size_t next_character(std::string_view subject, std::size_t at, bool utf) {
  // In UTF mode the continuation bytes (10xxxxxx) are skipped too: from the C3 of C3 A9 at 0 the
  // result is 2. A start inside a character would break the promise made by Utf::Trusted. At the
  // end of the subject the result is size + 1, which ends the loop in search_all.
  ++at;
  if (utf)
    while (at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

// True when PCRE2 gave up before reaching an answer, so the subject may or may not match; other
// codes are errors of a different kind.
bool RegexError::limit_exceeded() const {
  return code_ == PCRE2_ERROR_MATCHLIMIT || code_ == PCRE2_ERROR_DEPTHLIMIT ||
         code_ == PCRE2_ERROR_HEAPLIMIT || code_ == PCRE2_ERROR_JIT_STACKLIMIT;
}

struct Pattern::Impl {
  std::string source;
  Options options;
  pcre2_code* code = nullptr;
  bool jit = false;
  std::size_t groups = 0;
  std::vector<std::pair<std::string, std::size_t>> names;

  // Also runs when compile() throws, with `code` still null, which pcre2_code_free accepts.
  ~Impl() { pcre2_code_free(code); }
};

std::shared_ptr<const Pattern> Pattern::compile(std::string_view source, const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::string(source);
  impl->options = options;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                             compile_flags(options), &error, &offset, nullptr);
  if (impl->code == nullptr)
    throw RegexError(error_message(error) + " at offset " + std::to_string(offset), error);
  // A pattern the JIT cannot take (rare) still matches through the interpreter.
  if (options.jit && jit_available()) impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;

  std::uint32_t groups = 0, count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, static_cast<void*>(&table));
  impl->groups = groups;
  // Each entry: the group number in two bytes (big-endian), then the name with a terminating zero.
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries have a fixed width: with an entry size of 8, entry 2 starts at byte 16. Number bytes
    // 01 02 mean group 258.
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    std::size_t number = static_cast<std::size_t>(entry[0]) << 8 | entry[1];
    impl->names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  // PCRE2 keeps the table in name order; callers get the groups in the order of their numbers.
  std::sort(impl->names.begin(), impl->names.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return std::make_shared<const Pattern>(std::move(impl));
}

Pattern::Pattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pattern::~Pattern() = default;

const std::string& Pattern::source() const { return impl_->source; }
const Options& Pattern::options() const { return impl_->options; }
bool Pattern::jit() const { return impl_->jit; }
std::size_t Pattern::group_count() const { return impl_->groups; }

// The names are in number order, so a name shared by several groups gives the lowest number.
std::optional<std::size_t> Pattern::group_number(std::string_view name) const {
  for (const auto& [n, number] : impl_->names)
    if (n == name) return number;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::size_t>> Pattern::named_groups() const { return impl_->names; }

std::optional<Match> Pattern::search(std::string_view subject, std::size_t start) const {
  // shared_from_this() needs a Pattern already owned by a shared_ptr, as compile() returns it.
  Matcher matcher(shared_from_this());
  if (!matcher.search(subject, start)) return std::nullopt;
  return matcher.match();
}

// Collects up to `max` matches from left to right without overlap, empty ones included: `a*` on
// "baa" gives "" at 0, "aa" at 1 and "" at 3.
std::vector<Match> Pattern::search_all(std::string_view subject, std::size_t max) const {
  Matcher matcher(shared_from_this());
  std::vector<Match> matches;
  auto utf = Matcher::Utf::Check;
  std::size_t start = 0;
  bool after_empty = false;
  // `start` may equal the size, because an empty match can sit at the very end.
  while (matches.size() < max && start <= subject.size()) {
    bool found = matcher.search(subject, start, utf, after_empty, after_empty);
    utf = Matcher::Utf::Trusted;  // the first search validated the whole rest of the subject
    if (!found) {
      if (!after_empty) break;
      // Nothing non-empty starts here: move on by one character and search normally again.
      start = next_character(subject, start, impl_->options.utf);
      after_empty = false;
      continue;
    }
    matches.push_back(matcher.match());
    // After an empty match `start` does not move, so an ordinary search would find the same match
    // forever; the next one must refuse an empty match there.
    after_empty = matcher.begin() == matcher.end();
    start = matcher.end();
  }
  return matches;
}

bool Match::matched(std::size_t group) const {
  // Offsets come in pairs, the start of group n at 2n and its end at 2n + 1. A group that took no
  // part holds npos, unlike one that matched empty text.
  return group < size() && offsets_[2 * group] != std::string_view::npos;
}

std::optional<std::string_view> Match::group(std::size_t group) const {
  if (!matched(group)) return std::nullopt;
  return subject_.substr(begin(group), end(group) - begin(group));
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  if (!pattern_) return std::nullopt;
  auto number = pattern_->group_number(name);
  if (!number) return std::nullopt;
  return group(*number);
}

struct Matcher::State {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;

  // Each of these free functions accepts null, so a State that was only partly filled can be
  // destroyed.
  ~State() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
};

Matcher::Matcher(std::shared_ptr<const Pattern> pattern) : pattern_(std::move(pattern)), state_(new State) {
  const auto& impl = pattern_->impl();
  // Sized from the pattern, so there is a pair of offsets for each group and for the whole match.
  state_->data = pcre2_match_data_create_from_pattern(impl.code, nullptr);
  state_->context = pcre2_match_context_create(nullptr);
  if (state_->data == nullptr || state_->context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(state_->context, impl.options.match_limit);
  pcre2_set_depth_limit(state_->context, impl.options.depth_limit);
  pcre2_set_heap_limit(state_->context, impl.options.heap_limit_kib);
  if (impl.jit) {
    // The stack starts at 32 KiB and may grow to `max`. A setting of 8 KiB is raised to 32 KiB,
    // which keeps the start size from exceeding the maximum.
    std::size_t max = std::max<std::size_t>(impl.options.jit_stack_max, std::size_t{32} * 1024);
    state_->stack = pcre2_jit_stack_create(std::min<std::size_t>(std::size_t{32} * 1024, max), max, nullptr);
    if (state_->stack == nullptr) throw std::bad_alloc();
    pcre2_jit_stack_assign(state_->context, nullptr, state_->stack);
  }
  ovector_ = pcre2_get_ovector_pointer(state_->data);
}

Matcher::~Matcher() = default;

// Returns false only for no match or a start beyond the end; any other failure throws, so a limit
// that was hit is never taken for "no match". With Utf::Trusted the caller vouches that the
// subject is valid UTF-8 and that `start` is on a character boundary. A checked search goes
// through pcre2_match, which uses the JIT code itself where it can.
bool Matcher::search(std::string_view subject, std::size_t start, Utf utf, bool anchored,
                     bool not_empty_at_start) {
  if (start > subject.size()) return false;
  std::uint32_t flags = 0;
  if (utf == Utf::Trusted) flags |= PCRE2_NO_UTF_CHECK;
  if (anchored) flags |= PCRE2_ANCHORED;
  if (not_empty_at_start) flags |= PCRE2_NOTEMPTY_ATSTART;
  const auto& impl = pattern_->impl();
  auto data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // JIT code on a subject known to be valid UTF-8 can be entered directly, skipping the library's checks.
  int rc = impl.jit && utf == Utf::Trusted
               ? pcre2_jit_match(impl.code, data, subject.size(), start, flags, state_->data, state_->context)
               : pcre2_match(impl.code, data, subject.size(), start, flags, state_->data, state_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throw RegexError(error_message(rc), rc);
  // Set only on success: the offsets belong to this subject, and match() pairs the two.
  subject_ = subject;
  return true;
}

bool Matcher::matched(std::size_t group) const {
  return group <= pattern_->group_count() && ovector_[2 * group] != PCRE2_UNSET;
}

// Call it only after a search that returned true and before the next one, which reuses the same
// offset array. With 2 groups it copies 3 pairs, 6 offsets.
Match Matcher::match() const {
  Match m;
  m.subject_ = subject_;
  std::size_t slots = pattern_->group_count() + 1;
  m.offsets_.assign(ovector_, ovector_ + 2 * slots);
  for (auto& offset : m.offsets_)
    if (offset == PCRE2_UNSET) offset = std::string_view::npos;
  m.pattern_ = pattern_;
  return m;
}

}  // namespace platform::regex
