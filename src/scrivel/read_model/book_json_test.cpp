/*
 * Runs the JSON writer on a real temporary directory and checks the exact bytes, the modes and the
 * refusals, including that a refused write leaves nothing behind.
 */
#include "scrivel/read_model/book_json.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/error.hpp"
#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

// The book is a subdirectory of the temporary directory, so a test can put files beside it that
// count as outside the book.
class BookJson : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(book_); }
  void write(const std::string& rel, json::value value) {
    block_on(runtime_turn_write_json_manifest(book_, rel, std::move(value)));
  }
  // Gives the error's text, or "" when the write went through, so an empty answer means the path
  // was accepted.
  std::string refusal(const std::string& rel) {
    try {
      write(rel, json::object{{"a", 1}});
    } catch (const std::exception& e) {
      return platform::error_text(e);
    }
    return "";
  }

  // Must stay declared before book_, whose initializer calls dir_.path(): members are initialized
  // in declaration order.
  testsupport::TempDir dir_;
  std::string book_ = dir_.path() + "/book";
};

TEST_F(BookJson, PrettyInInsertionOrderWithDirectoriesMade) {
  write("a/b/c.json", json::object{{"z", 1}, {"a", json::object{}}, {"m", json::array{}}, {"p", "x/y"}});
  EXPECT_EQ(testsupport::read_file(book_ + "/a/b/c.json"),
            "{\n  \"z\": 1,\n  \"a\": {},\n  \"m\": [],\n  \"p\": \"x/y\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat((book_ + "/a/b/c.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((book_ + "/a/b").c_str(), &st), 0);
  // The process mask can only be read by setting it, so the lambda sets 0 and puts the old one
  // back at once. A mask of 0027 would make the expected mode 0750.
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        auto mask = ::umask(0);
        ::umask(mask);
        return static_cast<unsigned>(mask);
      }());
  write("a/b/c.json", json::array{1});
  EXPECT_EQ(testsupport::read_file(book_ + "/a/b/c.json"), "[\n  1\n]");
  // The empty path adds nothing: the book still holds one entry, the directory "a".
  write("", json::object{{"a", 1}});
  EXPECT_EQ(std::distance(fs::directory_iterator(book_), fs::directory_iterator()), 1);
}

TEST_F(BookJson, StaysInsideTheRealBook) {
  fs::create_directories(dir_.path() + "/outside");
  fs::create_directory_symlink(dir_.path() + "/outside", book_ + "/out");
  testsupport::write_file(dir_.path() + "/outside/target.json", "old");
  fs::create_symlink(dir_.path() + "/outside/target.json", book_ + "/link.json");
  fs::create_directories(book_ + "/in");
  fs::create_symlink(book_ + "/in/real.json", book_ + "/inner-link.json");
  // In turn: a climb out of the book, a new and an existing file behind a linked directory, a
  // linked file, and the root itself.
  for (const char* rel : {"../x.json", "out/new/x.json", "out/target.json", "link.json", "."})
    EXPECT_EQ(refusal(rel), std::string("Failure(path escapes Pagrel root: ") + rel + ")") << rel;
  // A link whose target is inside the book is still not written through.
  EXPECT_NE(refusal("inner-link.json"), "");
  // The link dangles, so a write through it would have created this file.
  EXPECT_FALSE(fs::exists(book_ + "/in/real.json"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/outside/new"));
  EXPECT_EQ(testsupport::read_file(dir_.path() + "/outside/target.json"), "old");
  // A book reached through a link of its own is fine.
  fs::create_directory_symlink(book_, dir_.path() + "/alias");
  block_on(runtime_turn_write_json_manifest(dir_.path() + "/alias", "r.json", json::object{}));
  EXPECT_EQ(testsupport::read_file(book_ + "/r.json"), "{}");
}

}  // namespace
