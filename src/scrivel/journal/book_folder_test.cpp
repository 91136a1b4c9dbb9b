#include "scrivel/journal/book_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class BookFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/book-folder-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    (void)scrivel::take_book_folder_refusals();
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string scrivel() const { return root_ + "/suite/.ostrane/products/tarnwick/scrivel"; }
  std::string root_;
};

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Folders made for the book are 0755, one there keeps its mode (a shared checkout's 0777 too), and a file
// in one is used whatever its mode: the book's folders are not private, only checked.
TEST_F(BookFolder, MadeOpenAndKeepsModes) {
  ::umask(022);
  auto sessions = scrivel::open_book_folder(scrivel() + "/sessions/s1", true);
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions.path(), scrivel() + "/sessions/s1");
  for (const auto& dir : {root_ + "/suite/.ostrane", scrivel(), scrivel() + "/sessions/s1"})
    EXPECT_EQ(mode_of(dir), 0755u) << dir;
  ::chmod(scrivel().c_str(), 0777);
  std::ofstream(scrivel() + "/sessions/s1/journal.jsonl") << "";
  ::chmod((scrivel() + "/sessions/s1/journal.jsonl").c_str(), 0666);
  auto again = scrivel::open_book_folder(scrivel() + "/sessions/s1", false);
  EXPECT_EQ(mode_of(scrivel()), 0777u);
  auto file = scrivel::open_in_book_folder(again, "journal.jsonl", O_RDWR);
  EXPECT_TRUE(file.is_open());
  EXPECT_TRUE(scrivel::take_book_folder_refusals().empty());
}

// A link at any folder from `.ostrane` on, a link or a pipe as a file, and (as root) another user's folder
// are refused; the refusal is noted for the log once however often it is met, and nothing is made in a
// link's target.
TEST_F(BookFolder, LinksAndForeignFoldersAreRefusedOnce) {
  const std::string target = root_ + "/elsewhere";
  fs::create_directories(target);
  struct Row {
    const char* name;
    std::string link;  // made a link to the target
    std::string why;
  };
  const Row rows[] = {
      {".ostrane", root_ + "/suite/.ostrane", "it is a symbolic link"},
      {"scrivel", scrivel(), "it is a symbolic link"},
      {"sessions", scrivel() + "/sessions", "it is a symbolic link"},
      {"the session's folder", scrivel() + "/sessions/s1", "it is a symbolic link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root_ + "/suite");
    fs::create_directories(fs::path(row.link).parent_path());
    fs::create_directory_symlink(target, row.link);
    for (int i = 0; i < 2; ++i)
      EXPECT_THROW(scrivel::open_book_folder(scrivel() + "/sessions/s1", true), scrivel::BookFolderRefused);
    auto lines = scrivel::take_book_folder_refusals();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("'" + row.link + "' is left alone (" + row.why + ")"), std::string::npos)
        << lines[0];
    EXPECT_TRUE(fs::is_empty(target));
  }
  fs::remove_all(root_ + "/suite");
  auto folder = scrivel::open_book_folder(scrivel() + "/sessions/s1", true);
  fs::create_symlink(target + "/x", scrivel() + "/sessions/s1/journal.jsonl");
  ASSERT_EQ(::mkfifo((scrivel() + "/sessions/s1/session.json").c_str(), 0644), 0);
  EXPECT_THROW(scrivel::open_in_book_folder(folder, "journal.jsonl", O_RDWR | O_CREAT),
               scrivel::BookFolderRefused);
  EXPECT_THROW(scrivel::open_in_book_folder(folder, "session.json", O_RDONLY), scrivel::BookFolderRefused);
  EXPECT_EQ(scrivel::take_book_folder_refusals().size(), 2u);
  EXPECT_TRUE(fs::is_empty(target));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(scrivel().c_str(), 65534, 65534), 0);
    EXPECT_THROW(scrivel::open_book_folder(scrivel() + "/live", true), scrivel::BookFolderRefused);
    auto lines = scrivel::take_book_folder_refusals();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("'" + scrivel() + "' is left alone (it belongs to another user (uid 65534))"),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(fs::exists(scrivel() + "/live"));
  }
}

// A folder given lately is given again without a walk only while its path leads to it: one swapped for a
// link after it was given (itself, or a folder on the way) is walked again and refused.
TEST_F(BookFolder, AKeptFolderSwappedForALinkIsRefused) {
  const std::string target = root_ + "/elsewhere";
  const auto dir = scrivel() + "/sessions/s1";
  auto give = [&] { return platform::block_on(scrivel::book_folder(dir, true)); };
  for (const std::string& swapped : {dir, scrivel()}) {
    SCOPED_TRACE(swapped);
    fs::remove_all(root_ + "/suite");
    fs::remove_all(target);
    auto first = give();
    EXPECT_TRUE(give());
    // The swapped folder moves aside and a link to where it went takes its place: the same inode at the
    // end of the path would be fine, so the link leads to a copy.
    fs::rename(swapped, swapped + ".aside");
    fs::create_directories(target);
    fs::copy(swapped + ".aside", target, fs::copy_options::recursive);
    fs::create_directory_symlink(target, swapped);
    const auto before = std::distance(fs::recursive_directory_iterator(target), {});
    EXPECT_THROW(give(), scrivel::BookFolderRefused);
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(target), {}), before);
    (void)scrivel::take_book_folder_refusals();
  }
}

}  // namespace
