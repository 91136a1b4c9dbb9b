/*
 * Runs the source inventory against real files in a temporary book and checks its entries, the
 * promoted copies on disk and the digest function. The fixture writes sources below the book root,
 * runs the asynchronous inventory to its end with a fixed package root and command id, and works
 * out where each copy should be. Files that cannot be read as text, links and a blocked target
 * directory show that one bad path does not stop the rest.
 */
#include "scrivel/read_model/source_inventory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/digest.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

// The digest of an empty text, confirmed by the last test. Entries for present files without
// usable text carry it, while a missing file has "".
constexpr const char* kEmptyDigest = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

class SourceInventory : public ::testing::Test {
 protected:
  void file(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(book_ + "/" + rel).parent_path());
    testsupport::write_file(book_ + "/" + rel, bytes);
  }
  // The package root and command id given here are repeated in copy(); change them together, or
  // the tests look for copies in the wrong place.
  json::array inventory(std::vector<std::string> paths) {
    return block_on(
        runtime_turn_source_inventory(book_, std::move(paths), "portable/app-tool/scrivel/s1", "c1"));
  }
  std::string copy(const std::string& rel) const {
    return book_ + "/portable/app-tool/scrivel/s1/sources/c1/" + rel;
  }

  // Must be declared before book_, whose initializer calls dir_.path(): members are initialized in
  // the order of declaration.
  testsupport::TempDir dir_;
  std::string book_ = dir_.path() + "/book";
};

TEST_F(SourceInventory, EntriesAndCopies) {
  file("tools/x/src/a.txt", "hello\n");
  // Two bytes in UTF-8 but one UTF-16 unit, so size_bytes is 1 below.
  file("tools/x/e.txt", "\xc3\xa9");
  file("tools/x/empty.txt", "");
  // Not valid UTF-8: the file is inventoried as present with empty text, and so is not copied.
  file("tools/x/bad.txt", "\xff\xfe");
  fs::create_directories(book_ + "/tools/x/dir");
  auto entries = inventory({"tools/x/src/a.txt", "tools/x/e.txt", "tools/x/empty.txt", "tools/x/bad.txt",
                            "tools/x/gone.txt", "tools/x/dir"});
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(
      json::write(entries[0]),
      R"({"path":"tools/x/src/a.txt","absolute_path":")" + book_ +
          R"(/tools/x/src/a.txt","exists":true,"kind":"file","size_bytes":6,"package_ready":true,)"
          R"("sha256_base64":"WJG1tSLV3whtD/CxEPvZ0hu0/HFjrzTQgoai6Eb2vgM=","promotion":{"promoted":true,)"
          R"("source_path":"tools/x/src/a.txt","promoted_path":"portable/app-tool/scrivel/s1/sources/c1/tools/x/src/a.txt",)"
          R"("promoted_absolute_path":")" +
          copy("tools/x/src/a.txt") +
          R"(","status":"promoted","size_bytes":6,"sha256_base64":"WJG1tSLV3whtD/CxEPvZ0hu0/HFjrzTQgoai6Eb2vgM="},)"
          R"("promoted":true,"promoted_path":"portable/app-tool/scrivel/s1/sources/c1/tools/x/src/a.txt",)"
          R"("promoted_absolute_path":")" +
          copy("tools/x/src/a.txt") + R"("})");
  EXPECT_EQ(testsupport::read_file(copy("tools/x/src/a.txt")), "hello\n");
  EXPECT_EQ(entries[1].at("size_bytes"), json::value(1));
  EXPECT_EQ(testsupport::read_file(copy("tools/x/e.txt")), "\xc3\xa9");
  struct Row {
    std::size_t i;
    bool exists;
    const char* digest;
  };
  // The numbers are positions in the path list above: 2 is the empty file, 3 the invalid text, 4
  // the missing file and 5 the directory.
  for (auto row : {Row{2, true, kEmptyDigest}, Row{3, true, kEmptyDigest}, Row{4, false, ""},
                   Row{5, true, kEmptyDigest}}) {
    const auto& e = entries[row.i].as_object();
    EXPECT_EQ(e.at("exists"), json::value(row.exists)) << row.i;
    EXPECT_EQ(e.at("size_bytes"), json::value(0)) << row.i;
    EXPECT_EQ(e.at("package_ready"), json::value(false)) << row.i;
    EXPECT_EQ(e.at("sha256_base64"), json::value(row.digest)) << row.i;
    EXPECT_EQ(e.at("promotion").at("status"), json::value("missing-source")) << row.i;
    EXPECT_EQ(e.at("promoted"), json::value(false)) << row.i;
    EXPECT_FALSE(fs::exists(copy(e.at("path").as_string().c_str()))) << row.i;
  }
  EXPECT_EQ(runtime_turn_source_present_count(entries), 2);
  EXPECT_EQ(runtime_turn_source_promoted_count(entries), 2);
  EXPECT_TRUE(inventory({}).empty());
  // A second run replaces the copy.
  file("tools/x/src/a.txt", "v2");
  // The new text is shorter than the old on purpose: without truncation the copy would read
  // "v2llo\n".
  EXPECT_EQ(inventory({"tools/x/src/a.txt"})[0].at("size_bytes"), json::value(2));
  EXPECT_EQ(testsupport::read_file(copy("tools/x/src/a.txt")), "v2");
}

// One link leads out of the book and one to a neighbour inside it; both are skipped, yet listed as
// existing, because the link itself is examined and not its target.
TEST_F(SourceInventory, LinksAreSkippedAndFailuresAbsorbed) {
  testsupport::write_file(dir_.path() + "/secret.txt", "secret");
  file("tools/x/a.txt", "a");
  fs::create_symlink(dir_.path() + "/secret.txt", book_ + "/tools/x/leak.txt");
  fs::create_symlink("a.txt", book_ + "/tools/x/alias.txt");
  auto entries = inventory({"tools/x/leak.txt", "tools/x/alias.txt"});
  for (const auto& e : entries) {
    EXPECT_EQ(e.at("exists"), json::value(true));
    EXPECT_EQ(e.at("size_bytes"), json::value(0));
    EXPECT_EQ(e.at("promotion").at("status"), json::value("skipped"));
  }
  EXPECT_FALSE(fs::exists(copy("tools/x/leak.txt")));
  EXPECT_FALSE(fs::exists(copy("tools/x/alias.txt")));

  // A regular file where the copy's directory should be: that path fails, the next one is still promoted.
  file("tools/y/b.txt", "b");
  // Can be created as a file only because the skipped links above made no directory of that name.
  // It keeps the copy of tools/x/a.txt from getting its parent directory.
  file("portable/app-tool/scrivel/s1/sources/c1/tools/x", "blocker");
  // The failing path comes first, so the second result proves that the loop goes on after a
  // failure.
  entries = inventory({"tools/x/a.txt", "tools/y/b.txt"});
  EXPECT_EQ(entries[0].at("promotion").at("status"), json::value("failed"));
  EXPECT_FALSE(entries[0].at("promotion").at("error").as_string().empty());
  EXPECT_EQ(entries[0].at("promoted"), json::value(false));
  EXPECT_EQ(entries[1].at("promoted"), json::value(true));
}

TEST(SourceDigest, MatchesSha256) {
  for (const auto& text : std::vector<std::string>{"", "a", std::string(1000, 'z'), "\xc3\xa9"}) {
    auto digest = runtime_turn_sha256_base64(text);
    // 32 digest bytes are ten groups of three and two left over: 40 characters, then four that end
    // in a single "=".
    EXPECT_EQ(digest.size(), 44u);
    EXPECT_EQ(digest.back(), '=');
    EXPECT_EQ(*platform::digest::base64_decode(digest), platform::digest::sha256(text));
  }
  EXPECT_EQ(runtime_turn_sha256_base64(""), kEmptyDigest);
}

}  // namespace
