#pragma once
// Test helpers: run a program as a child process and capture its output; temporary directories.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/pace.hpp"

namespace testsupport {

// Whether this build has the address sanitizer: its shadow memory counts in every resident size, and its
// children run several times slower.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif
// Why a test of a process left with no free descriptor is skipped under it: the sanitizer's runtime tells
// readable memory by writing it into a pipe, which such a process cannot make, and then reports a false fault
// of the first virtual call it checks.
inline constexpr const char* kNoDescriptorLeftUnderTheSanitizer =
    "the sanitizer's runtime needs a pipe to check memory, which a process with no descriptor left cannot "
    "make";
// Why a test of a process that runs where no /proc shows it is skipped under it: the sanitizer reads its
// options from /proc/self/environ and its leak check reads /proc at exit, failing the process without it.
inline constexpr const char* kNoProcNeedsThePlainBuild =
    "a process without /proc runs in the plain build only: the address sanitizer's leak check needs /proc";
// Why a memory bound is skipped under it.
inline constexpr const char* kMemoryBoundsNeedThePlainBuild =
    "memory bounds are measured without the address sanitizer, whose shadow memory counts too";

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  // Environment changes over the inherited environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  std::string input;                       // written to the child's standard input, which is then closed
  int timeout_ms = kLoadedMachineBoundMs;  // a hung child's bound (see pace.hpp)
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The built tarnwick executable (TARNWICK_BIN, set by CTest).
std::string tarnwick_bin();
// A program of tests/programs, built beside tarnwick.
std::string test_program(const std::string& name);
// Runs tarnwick with `args`, CI cleared unless options set it, HOME set to `options.env["HOME"]` when given.
RunResult run_tarnwick(const std::vector<std::string>& args, RunOptions options = {});
// Removes from `env` the provider keys a child could otherwise find in the test's own environment, so that
// only the fake provider a test configures answers.
void clear_provider_keys(std::map<std::string, std::optional<std::string>>& env);
// The options of a child run under the test's own HOME `home` in `cwd`: HOME set, CI cleared, the system's
// git configuration ignored (GIT_CONFIG_NOSYSTEM) and the provider keys of the test's environment removed.
RunOptions home_options(const std::string& home, const std::string& cwd);

// A temporary directory removed (recursively) when the object goes away.
class TempDir {
 public:
  TempDir();
  // A temporary directory under `parent` (e.g. /dev/shm) instead of the system's temporary directory.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The error code (code()) of the E that `fn` raises, or 0 when it raises nothing.
template <class E, class F>
int code_of(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.code();
  }
  return 0;
}

// What the descriptors of this test process that its children inherit (those without close-on-exec) lead to
// ("pipe:[N]", a path, ...): what the test's own parent handed down, which reaches every process the test
// starts and is no descriptor of the program under test.
std::set<std::string> inherited_descriptor_targets();

// A child's open descriptors (number and target, as `ls -l /proc/self/fd` lists them) against what it may
// hold: the count of standard streams among them, and "<fd> -> <target>" of each other one that is neither
// the listed directory itself nor in `passed_down` (see inherited_descriptor_targets).
struct HeldDescriptors {
  int standard = 0;
  std::vector<std::string> extra;
};
HeldDescriptors held_descriptors(const std::vector<std::pair<std::string, std::string>>& listed,
                                 const std::set<std::string>& passed_down);

std::string read_file(const std::string& path);
// Writes the git identity "Test User <test@example.invalid>" as the .gitconfig of the HOME `home`.
void write_git_identity(const std::string& home);
// `s` without its trailing line breaks and spaces.
std::string trim_end(std::string s);
void write_file(const std::string& path, const std::string& content);
// Writes `content` to `path`, then sets the file's permission bits to `mode` (not masked by the umask).
void write_file(const std::string& path, const std::string& content, unsigned mode);

}  // namespace testsupport
