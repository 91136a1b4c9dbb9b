/*
 * Pins the directory layout as literal strings, so a change to a directory name or to the way
 * paths are joined shows up as a failed comparison. The first tests cover the mapping from a
 * workspace to its suite root and book id, the later ones the paths built on top of it. Only the
 * last test touches process state, the HOME variable, and it puts the old value back.
 */
#include "trelmont/ostrane/layout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "trelmont/os/os.hpp"

namespace ostrane = trelmont::ostrane;

namespace {

TEST(Ostrane, SuiteRootForWorkspaceRoot) {
  // The edge rows follow from dirname: "/books/b1" climbs to "/books" and then "/", while
  // "books/b1" climbs to "books" and then ".". "." normalises to "" and is returned so.
  // "/home/u/books" is its own root because its parent is named "u", and "Books" does not match
  // since the comparison is case-sensitive.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/books/b1", "/home/u"},
      {"/home/u/books/b1/", "/home/u"},
      {"/home/u/./books//b1", "/home/u"},
      {"/home/u/proj", "/home/u/proj"},
      {"/home/u/Books/b1", "/home/u/Books/b1"},
      {"/books/b1", "/"},
      {"books/b1", "."},
      {"b1", "b1"},
      {".", ""},
      {"/home/u/books", "/home/u/books"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ostrane::suite_root_for_workspace_root(in), want) << in;
}

TEST(Ostrane, BookIdForWorkspaceRoot) {
  EXPECT_EQ(ostrane::book_id_for_workspace_root("/s/books/b1", "<book-id>"), "b1");
  EXPECT_EQ(ostrane::book_id_for_workspace_root("/s/books/b1/", "<book-id>"), "b1");
  EXPECT_EQ(ostrane::book_id_for_workspace_root("/s/proj", "<book-id>"), "<book-id>");
  // The workspace's own name "b1" is ignored once the caller names a book.
  EXPECT_EQ(ostrane::book_id_for_workspace_root("/s/books/b1", "b2"), "b2");
}

TEST(Ostrane, LayoutPaths) {
  // The rows hold results already computed when the table is built, so a failure shows the two
  // paths but not which function gave them. The row starting from "." checks that an empty suite
  // root gives a relative path, not one starting with "/".
  const std::pair<std::string, std::string> cases[] = {
      {ostrane::suite_root("/s//x/../"), "/s"},
      {ostrane::state_dir("/s"), "/s/.ostrane"},
      {ostrane::products_root("/s"), "/s/.ostrane/products"},
      {ostrane::product_dir("/s/", "tarnwick"), "/s/.ostrane/products/tarnwick"},
      {ostrane::product_artifact("/s", "tarnwick", "logs/../rules"), "/s/.ostrane/products/tarnwick/rules"},
      {ostrane::product_artifact("/s", "tarnwick", ""), "/s/.ostrane/products/tarnwick"},
      {ostrane::product_artifact("/s", "tarnwick", "/etc/x"), "/etc/x"},
      {ostrane::product_service_path("/s", "tarnwick"), "/s/.ostrane/products/tarnwick/service.json"},
      {ostrane::product_cache_path("/s", "tarnwick"), "/s/.ostrane/products/tarnwick/cache"},
      {ostrane::tmp_root("/s"), "/s/.tmp"},
      {ostrane::tmp_products_root("/s"), "/s/.tmp/products"},
      {ostrane::product_tmp_dir("/s", "tarnwick"), "/s/.tmp/products/tarnwick"},
      {ostrane::books_root("/s"), "/s/books"},
      {ostrane::book_root("/s", "b1"), "/s/books/b1"},
      {ostrane::book_artifact("/s", "b1", "a/b"), "/s/books/b1/a/b"},
      {ostrane::product_accepted_output_path("/s", "tarnwick", "b1"), "/s/books/b1/outputs/tarnwick"},
      {ostrane::product_dir(ostrane::suite_root_for_workspace_root("."), "tarnwick"),
       ".ostrane/products/tarnwick"},
      {ostrane::product_artifact_for_workspace_root("/s/books/b1", "tarnwick", "jobs"),
       "/s/.ostrane/products/tarnwick/jobs"},
      {ostrane::product_display_dir("tarnwick"), ".ostrane/products/tarnwick"},
      {ostrane::product_display_dir("tarnwick/"), ".ostrane/products/tarnwick/"},
      {ostrane::product_display_artifact("tarnwick", ""), ".ostrane/products/tarnwick"},
      {ostrane::product_display_artifact("tarnwick", "rules"), ".ostrane/products/tarnwick/rules"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Ostrane, ProductHomeForWorkspaceRoot) {
  // One call exercises both lookups: the suite root "/s" feeds the first paths, and the book id
  // "b1" feeds the accepted output path.
  auto in_book = ostrane::product_home_for_workspace_root("/s/books/b1", "tarnwick", "<book-id>");
  EXPECT_EQ(in_book.product, "tarnwick");
  EXPECT_EQ(in_book.dir, "/s/.ostrane/products/tarnwick");
  EXPECT_EQ(in_book.service_path, "/s/.ostrane/products/tarnwick/service.json");
  EXPECT_EQ(in_book.cache_path, "/s/.ostrane/products/tarnwick/cache");
  EXPECT_EQ(in_book.tmp_dir, "/s/.tmp/products/tarnwick");
  EXPECT_EQ(in_book.accepted_output_path, "/s/books/b1/outputs/tarnwick");

  // Outside any books directory the placeholder stays as the book's directory name.
  auto outside = ostrane::product_home_for_workspace_root("/s/proj", "tarnwick", "<book-id>");
  EXPECT_EQ(outside.dir, "/s/proj/.ostrane/products/tarnwick");
  EXPECT_EQ(outside.accepted_output_path, "/s/proj/books/<book-id>/outputs/tarnwick");
}

TEST(Ostrane, UserSuiteUnderTemporaryHome) {
  const char* old = std::getenv("HOME");
  // The value is copied because setenv may invalidate the text that getenv pointed to.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/tw-layout-home/", 1);
  // HOME was set with a trailing "/", which must not show up as a double slash in the result.
  EXPECT_EQ(ostrane::product_dir(trelmont::os::home(), "tarnwick"),
            "/tmp/tw-layout-home/.ostrane/products/tarnwick");
  // `old` serves only as a null check here, so that a variable that was unset is removed again and
  // not left as an empty string.
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
