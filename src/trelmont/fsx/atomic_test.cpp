#include "trelmont/fsx/atomic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/error.hpp"

namespace fsx = trelmont::fsx;
using platform::block_on;

namespace {

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fsx-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  void put(const std::string& name, const std::string& bytes, mode_t mode) const {
    std::ofstream(at(name), std::ios::binary) << bytes;
    ::chmod(at(name).c_str(), mode);
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The names in a directory, to see that no temporary file stays behind.
  static std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  template <class F>
  static int os_errno_of(F&& fn) {
    try {
      fn();
    } catch (const platform::OsError& e) {
      return e.code();
    }
    return 0;
  }

  std::string dir_;
};

TEST_F(AtomicWriteTest, NewFilesGetTheModeAndExistingOnesKeepTheirs) {
  block_on(fsx::write_atomic(at("new.json"), "{}", 0644));
  EXPECT_EQ(slurp(at("new.json")), "{}");
  EXPECT_EQ(mode_of(at("new.json")), 0644u);

  put("private.json", "old and longer", 0600);
  put("group.json", "old", 0640);
  block_on(fsx::write_atomic(at("private.json"), "new", 0644));
  block_on(fsx::write_atomic(at("group.json"), "", 0644));
  EXPECT_EQ(slurp(at("private.json")), "new");
  EXPECT_EQ(mode_of(at("private.json")), 0600u);
  EXPECT_EQ(slurp(at("group.json")), "");
  EXPECT_EQ(mode_of(at("group.json")), 0640u);

  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"group.json", "new.json", "private.json"}));
}

TEST_F(AtomicWriteTest, ALinkIsWrittenThroughAndStaysALink) {
  std::filesystem::create_directory(at("real"));
  put("real/config.json", "old", 0600);
  std::filesystem::create_symlink(at("real/config.json"), at("config.json"));
  block_on(fsx::write_atomic(at("config.json"), "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(at("config.json")));
  EXPECT_EQ(slurp(at("real/config.json")), "new");
  EXPECT_EQ(mode_of(at("real/config.json")), 0600u);
}

TEST_F(AtomicWriteTest, AFailureLeavesTheTargetAndNoTemporaryFile) {
  std::filesystem::create_directories(at("target/inner"));
  // Renaming a file over a directory fails; the directory and its content stay.
  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_atomic(at("target"), "x")); }), EISDIR);
  EXPECT_TRUE(std::filesystem::is_directory(at("target/inner")));
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"target"});

  EXPECT_EQ(os_errno_of([&] { block_on(fsx::write_atomic(at("missing/file"), "x")); }), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(at("missing")));
}

TEST_F(AtomicWriteTest, ReadersSeeTheOldOrTheNewContentNeverAPart) {
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  block_on(fsx::write_atomic(at("state.json"), a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = slurp(at("state.json"));
      if (seen != a && seen != b) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 20; ++i) block_on(fsx::write_atomic(at("state.json"), i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(AtomicWriteTest, CredentialsAreAlways0600InA0700Directory) {
  // A missing directory is made (parents 0755, the directory itself 0700).
  block_on(fsx::write_credential_file(at("home/credentials/codex.json"), "{\"a\":1}"));
  EXPECT_EQ(slurp(at("home/credentials/codex.json")), "{\"a\":1}");
  EXPECT_EQ(mode_of(at("home/credentials/codex.json")), 0600u);
  EXPECT_EQ(mode_of(at("home/credentials")), 0700u);
  EXPECT_EQ(mode_of(at("home")), 0755u);

  // An existing wide file and directory are narrowed.
  std::filesystem::create_directory(at("creds"));
  ::chmod(at("creds").c_str(), 0755);
  put("creds/copilot.json", "old", 0644);
  block_on(fsx::write_credential_file(at("creds/copilot.json"), "new"));
  EXPECT_EQ(slurp(at("creds/copilot.json")), "new");
  EXPECT_EQ(mode_of(at("creds/copilot.json")), 0600u);
  EXPECT_EQ(mode_of(at("creds")), 0700u);
  EXPECT_EQ(names_in(at("creds")), std::vector<std::string>{"copilot.json"});
}

}  // namespace
