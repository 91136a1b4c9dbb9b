// The bounded read of record files: regular files only, opened without blocking, at most the bound.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace fsx = trelmont::fsx;
using platform::block_on;

namespace {

// "text <content>" or "errno <n>" for one read.
std::string outcome(const std::string& path, std::uint64_t max_bytes = fsx::kRecordFileMaxBytes) {
  try {
    return "text " + block_on(fsx::read_record_file(path, max_bytes));
  } catch (const platform::OsError& e) {
    return "errno " + std::to_string(e.code());
  }
}

// The same for the reader that runs on the calling thread, which answers a missing file with nothing.
std::string outcome_now(const std::string& path, std::uint64_t max_bytes) {
  try {
    auto text = fsx::read_record_file_now(path, max_bytes);
    return text ? "text " + *text : "none";
  } catch (const platform::OsError& e) {
    return "errno " + std::to_string(e.code());
  }
}

TEST(RecordFile, RefusesWhatIsNotARegularFileAndCapsTheSize) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("a.json"), "{\"a\":1}", 0644);
  ASSERT_EQ(::symlink(dir.file("a.json").c_str(), dir.file("link.json").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero.json").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", dir.file("null.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(dir.file("dir.json").c_str(), 0755), 0);
  testsupport::write_file(dir.file("ten"), "0123456789", 0644);
  struct Case {
    std::string name;
    std::uint64_t max_bytes;
    std::string expected;
  } cases[] = {
      {"a.json", fsx::kRecordFileMaxBytes, "text {\"a\":1}"},
      {"link.json", fsx::kRecordFileMaxBytes, "text {\"a\":1}"},  // a link to a regular file is fine
      {"zero.json", fsx::kRecordFileMaxBytes, "errno " + std::to_string(EINVAL)},
      {"null.json", fsx::kRecordFileMaxBytes, "errno " + std::to_string(EINVAL)},
      {"fifo.json", fsx::kRecordFileMaxBytes, "errno " + std::to_string(EINVAL)},  // no writer: no hang
      {"dir.json", fsx::kRecordFileMaxBytes, "errno " + std::to_string(EISDIR)},
      {"missing.json", fsx::kRecordFileMaxBytes, "errno " + std::to_string(ENOENT)},
      {"missing/a.json", fsx::kRecordFileMaxBytes, "errno " + std::to_string(ENOENT)},
      {"ten/a.json", fsx::kRecordFileMaxBytes, "errno " + std::to_string(ENOTDIR)},
      {"ten", 10, "text 0123456789"},
      {"ten", 9, "errno " + std::to_string(EFBIG)},
  };
  // The FIFO has no writer: a reader that waited on it would never end, and is let go at the bound, which
  // fails the case. The devices are refused unread: the whole table reads only its few small files.
  const std::int64_t read_before = testsupport::bytes_read_by_this_process();
  for (const auto& c : cases) {
    testsupport::FifoRelease fifo(dir.file("fifo.json"));
    EXPECT_EQ(outcome(dir.file(c.name), c.max_bytes), c.expected) << c.name;
    // Only a missing file (or folder on its way) is nothing; every other refusal stays an error.
    std::string now = c.expected == "errno " + std::to_string(ENOENT) ? "none" : c.expected;
    EXPECT_EQ(outcome_now(dir.file(c.name), c.max_bytes), now) << c.name;
    EXPECT_FALSE(fifo.end()) << c.name << " waited on the FIFO";
  }
  if (read_before >= 0)
    EXPECT_LT(testsupport::bytes_read_by_this_process() - read_before, std::int64_t{1} << 20);
  EXPECT_EQ(fsx::kRecordFileMaxBytes, 64u * 1024 * 1024);
}

// A read returns the file's bytes, whatever they are; the text of them is asked for apart and replaces each
// ill-formed sequence by U+FFFD, keeping a NUL and a byte-order mark as they are.
TEST(RecordFile, AReadIsBytesAndItsTextIsTextAsTextAllows) {
  testsupport::TempDir dir;
  const std::string bytes = std::string(
      "\xEF\xBB\xBF"
      "caf\xE9 \0 \xF0\x9F\x98",
      13);
  testsupport::write_file(dir.file("bad"), bytes, 0644);
  EXPECT_EQ(block_on(fsx::read_record_file(dir.file("bad"), 64)), bytes);
  EXPECT_EQ(fsx::read_record_file_now(dir.file("bad"), 64), bytes);
  EXPECT_EQ(fsx::as_text(bytes), std::string("\uFEFF"
                                             "caf\uFFFD \0 \uFFFD",
                                             15));
  EXPECT_EQ(fsx::as_text("h\xC3\xA9"), "h\xC3\xA9");
}

// A refusal is typed: it carries what was refused and the bound it was held to, so its reason needs no bound
// passed again; its text is the one every reader gives.
TEST(RecordFile, ARefusalCarriesItsKindAndBound) {
  namespace bounds = fsx::bounds;
  testsupport::TempDir dir;
  testsupport::write_file(dir.file("ten"), "0123456789", 0644);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  struct Case {
    std::string name;
    bounds::ReadRefused::Kind kind;
    std::string reason;
    std::string text;
  };
  const Case cases[] = {
      {"ten", bounds::ReadRefused::Kind::TooLarge, "larger than 9 bytes",
       "read (larger than 9 bytes) '" + dir.file("ten") + "': File too large"},
      {"fifo", bounds::ReadRefused::Kind::NotRegular, "not a regular file",
       "read (not a regular file) '" + dir.file("fifo") + "': Invalid argument"},
      {"folder", bounds::ReadRefused::Kind::Directory, "not a regular file",
       "read '" + dir.file("folder") + "': Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      (void)block_on(fsx::read_record_file(dir.file(c.name), 9));
      ADD_FAILURE() << c.name << " was read";
    } catch (const bounds::ReadRefused& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.bound(), c.kind == bounds::ReadRefused::Kind::TooLarge ? 9u : 0u) << c.name;
      EXPECT_EQ(bounds::refusal_reason(e), c.reason) << c.name;
      EXPECT_EQ(bounds::read_failure_text(e, dir.file(c.name)), "'" + dir.file(c.name) + "' is " + c.reason);
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
  }
  // Any other failure is no refusal.
  EXPECT_EQ(bounds::refusal_reason(platform::OsError(ENOENT, "open", dir.file("missing"))), std::nullopt);
  EXPECT_EQ(bounds::refusal_reason(platform::OsError(EFBIG, "write", dir.file("ten"))), std::nullopt);
}

// A path of the home's state folder is never opened by the plain readers: the door reads it, so a file there
// that a group or other users may write is refused (RefusedEntry, with its fix), however the path was
// joined, also through a link to the home; the user's own file is read, a missing one is missing. The same
// file in a project's state folder is read as a project's file, as before.
TEST(RecordFile, APathOfTheHomesStateFolderIsReadThroughTheDoor) {
  testsupport::TempDir dir;
  const std::string home = dir.file("home");
  const std::string product = home + "/.ostrane/products/tarnwick";
  const std::string project = dir.file("project") + "/.ostrane/products/tarnwick";
  std::filesystem::create_directories(product);
  std::filesystem::create_directories(project);
  for (const auto& level : {home, home + "/.ostrane", home + "/.ostrane/products", product})
    ASSERT_EQ(::chmod(level.c_str(), 0700), 0);
  testsupport::write_file(product + "/own.json", "own", 0600);
  testsupport::write_file(product + "/loose.json", "loose", 0666);
  testsupport::write_file(project + "/loose.json", "project", 0666);
  testsupport::ScopedEnv at_home("HOME", home);
  // "text <content>", "none", "errno <n>" or "refused <text>" of both plain readers, which must agree.
  auto read = [](const std::string& path) {
    std::string now;
    std::string later;
    try {
      auto text = fsx::read_record_file_now(path, 64);
      now = text ? "text " + *text : "none";
    } catch (const fsx::RefusedEntry& e) {
      now = "refused " + e.text();
    } catch (const platform::OsError& e) {
      now = "errno " + std::to_string(e.code());
    }
    try {
      later = "text " + block_on(fsx::read_record_file(path, 64));
    } catch (const fsx::RefusedEntry& e) {
      later = "refused " + e.text();
    } catch (const platform::OsError& e) {
      later = e.code() == ENOENT ? "none" : "errno " + std::to_string(e.code());
    }
    EXPECT_EQ(now, later) << path;
    return now;
  };
  const std::string loose = product + "/loose.json";
  EXPECT_EQ(read(loose), "refused " + loose +
                             " is left alone: group or other users can write it (mode 0666); chmod go-w " +
                             loose + " fixes it");
  EXPECT_EQ(read(home + "/./.ostrane/products/../products/tarnwick/loose.json"), read(loose));
  ASSERT_EQ(::symlink(home.c_str(), dir.file("home-link").c_str()), 0);
  EXPECT_EQ(read(dir.file("home-link") + "/.ostrane/products/tarnwick/loose.json"), read(loose));
  EXPECT_EQ(read(product + "/own.json"), "text own");
  EXPECT_EQ(read(product + "/missing.json"), "none");
  EXPECT_EQ(read(project + "/loose.json"), "text project");
}

}  // namespace
