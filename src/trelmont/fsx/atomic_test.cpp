/*
 * Checks file replacement on real files: a test prepares a directory, runs a write, then reads
 * back content, permission bits or the list of names. The listing matters as much as the content,
 * since a temporary left behind shows up there as an extra entry. Asynchronous writes are driven
 * to their end with block_on, while the streamed record write is called directly because it
 * already blocks. Failures are compared by errno value, and one test races a reader thread against
 * repeated writes.
 */
#include "trelmont/fsx/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/error.hpp"
#include "support/run.hpp"

namespace fsx = trelmont::fsx;
using platform::block_on;

namespace {

using testsupport::read_file;
using testsupport::write_file;

template <class F>
int os_errno_of(F&& fn) {
  return testsupport::code_of<platform::OsError>(fn);
}

// GoogleTest builds a new fixture object for each test, so dir_ is not shared between tests and
// the exact listings hold in whatever order they run.
class AtomicWriteTest : public ::testing::Test {
 protected:
  static mode_t mode_of(const std::string& path) {
    // stat follows links, so for a link this gives the target's bits. The mask drops the file
    // type: st_mode 0100600 of a regular file becomes 0600.
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The names in a directory, to see that no temporary file stays behind.
  static std::vector<std::string> names_in(const std::string& dir) {
    // The iterator's order is unspecified, hence the sort before comparing with a literal list. It
    // skips only "." and "..", so temporaries, whose names start with a dot, are listed too.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir_;
};

TEST_F(AtomicWriteTest, NewFilesGetTheModeAndExistingOnesKeepTheirs) {
  block_on(fsx::write_atomic(dir_.file("new.json"), "{}", 0644));
  EXPECT_EQ(read_file(dir_.file("new.json")), "{}");
  // Holds only under a file-creation mask that leaves these bits, such as 022; with 077 the file
  // would come out 0600.
  EXPECT_EQ(mode_of(dir_.file("new.json")), 0644u);

  // The old content is longer than its replacement, so an overwrite without truncation would leave
  // a visible tail.
  write_file(dir_.file("private.json"), "old and longer", 0600);
  write_file(dir_.file("group.json"), "old", 0640);
  block_on(fsx::write_atomic(dir_.file("private.json"), "new", 0644));
  block_on(fsx::write_atomic(dir_.file("group.json"), "", 0644));
  EXPECT_EQ(read_file(dir_.file("private.json")), "new");
  EXPECT_EQ(mode_of(dir_.file("private.json")), 0600u);
  EXPECT_EQ(read_file(dir_.file("group.json")), "");
  EXPECT_EQ(mode_of(dir_.file("group.json")), 0640u);

  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"group.json", "new.json", "private.json"}));
}

TEST_F(AtomicWriteTest, ALinkIsWrittenThroughAndStaysALink) {
  std::filesystem::create_directory(dir_.file("real"));
  write_file(dir_.file("real/config.json"), "old", 0600);
  std::filesystem::create_symlink(dir_.file("real/config.json"), dir_.file("config.json"));
  block_on(fsx::write_atomic(dir_.file("config.json"), "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("config.json")));
  EXPECT_EQ(read_file(dir_.file("real/config.json")), "new");
  // The call used the default mode 0644, so 0600 here shows that the bits came from the link's
  // target.
  EXPECT_EQ(mode_of(dir_.file("real/config.json")), 0600u);
}

TEST_F(AtomicWriteTest, AFailureLeavesTheTargetAndNoTemporaryFile) {
  std::filesystem::create_directories(dir_.file("target/inner"));
  // Renaming a file over a directory fails; the directory and its content stay.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_atomic(dir_.file("target"), "x")); }), EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("target/inner")));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"target"});

  // A plain write does not create the missing parent, unlike write_credential_file.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_atomic(dir_.file("missing/file"), "x")); }), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

TEST_F(AtomicWriteTest, AStreamedRecordIsItsPiecesInOrderAndAFailedProducerChangesNothing) {
  const std::string path = dir_.file("conversation.json");
  fsx::write_record_streamed_blocking(path, [](const fsx::ContentSink& sink) {
    // The empty piece adds nothing and does not end the content.
    for (const char* piece : {"{", "", "\"a\": 1", "}"}) sink(piece);
  });
  EXPECT_EQ(read_file(path), "{\"a\": 1}");
  EXPECT_EQ(mode_of(path), 0644u);

  // A producer that fails part way leaves the old content and no temporary file.
  EXPECT_THROW(fsx::write_record_streamed_blocking(path,
                                                   [](const fsx::ContentSink& sink) {
                                                     sink("{\"half");
                                                     // The half piece has already been handed to the
                                                     // sink, and the exception must reach the caller with
                                                     // its own type, not as an OsError.
                                                     throw std::runtime_error("producer failed");
                                                   }),
               std::runtime_error);
  EXPECT_EQ(read_file(path), "{\"a\": 1}");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"conversation.json"});
}

TEST_F(AtomicWriteTest, ReadersSeeTheOldOrTheNewContentNeverAPart) {
  // Each content is one repeated letter, so a prefix or a mixture equals neither string. The first
  // write comes before the thread starts, so the reader finds a file from its first pass.
  const std::string a(std::size_t{256} * 1024, 'a'), b(std::size_t{256} * 1024, 'b');
  block_on(fsx::write_atomic(dir_.file("state.json"), a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = read_file(dir_.file("state.json"));
      if (seen != a && seen != b) ++torn;
      ++reads;
    }
  });
  // The file starts as a; i = 0 writes b, i = 1 writes a, so each round changes the content.
  for (int i = 0; i < 20; ++i) block_on(fsx::write_atomic(dir_.file("state.json"), i % 2 ? a : b));
  // Must be set before join, as the reader loops until it sees it.
  done = true;
  reader.join();
  // Without a single read, torn would be zero and prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(AtomicWriteTest, CredentialsAreAlways0600InA0700Directory) {
  // A missing directory is made (parents 0755, the directory itself 0700).
  block_on(fsx::write_credential_file(dir_.file("home/credentials/codex.json"), "{\"a\":1}"));
  EXPECT_EQ(read_file(dir_.file("home/credentials/codex.json")), "{\"a\":1}");
  EXPECT_EQ(mode_of(dir_.file("home/credentials/codex.json")), 0600u);
  EXPECT_EQ(mode_of(dir_.file("home/credentials")), 0700u);
  EXPECT_EQ(mode_of(dir_.file("home")), 0755u);

  // An existing wide file and directory are narrowed.
  std::filesystem::create_directory(dir_.file("creds"));
  ::chmod(dir_.file("creds").c_str(), 0755);
  // write_atomic would keep this 0644; the credential form must not.
  write_file(dir_.file("creds/copilot.json"), "old", 0644);
  block_on(fsx::write_credential_file(dir_.file("creds/copilot.json"), "new"));
  EXPECT_EQ(read_file(dir_.file("creds/copilot.json")), "new");
  EXPECT_EQ(mode_of(dir_.file("creds/copilot.json")), 0600u);
  EXPECT_EQ(mode_of(dir_.file("creds")), 0700u);
  EXPECT_EQ(names_in(dir_.file("creds")), std::vector<std::string>{"copilot.json"});
}

}  // namespace

namespace {

TEST_F(AtomicWriteTest, NoFollowRefusesALinkAndKeepsEverything) {
  write_file(dir_.file("real"), "old", 0640);
  std::filesystem::create_symlink(dir_.file("real"), dir_.file("link"));
  // Following this link would create "missing", which is why its absence is checked after the
  // refusal.
  std::filesystem::create_symlink(dir_.file("missing"), dir_.file("dangling"));
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_atomic_no_follow(dir_.file("link"), "new")); }), ELOOP);
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_atomic_no_follow(dir_.file("dangling"), "new")); }), ELOOP);
  EXPECT_EQ(read_file(dir_.file("real")), "old");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
  // A regular file is replaced keeping its mode.
  block_on(fsx::write_atomic_no_follow(dir_.file("real"), "new"));
  EXPECT_EQ(read_file(dir_.file("real")), "new");
  EXPECT_EQ(mode_of(dir_.file("real")), 0640u);
  // Both links are still listed after the refused writes.
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"dangling", "link", "real"}));
}

}  // namespace
