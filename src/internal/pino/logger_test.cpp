#include "internal/pino/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/json.hpp"
#include "support/run.hpp"

using internal::pino::Level;
using internal::pino::Transport;

namespace {

std::vector<boost::json::object> read_records(const std::string& path) {
  std::vector<boost::json::object> out;
  std::istringstream in(testsupport::read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(platform::json::parse(line).as_object());
  return out;
}

std::vector<std::string> keys(const boost::json::object& o) {
  std::vector<std::string> k;
  for (const auto& kv : o) k.emplace_back(kv.key());
  return k;
}

TEST(Transport, Parse) {
  struct Case {
    std::string text;
    std::optional<Transport::Kind> kind;
    std::string path_or_rejected;
  };
  const Case cases[] = {
      {"console", Transport::Kind::Console, ""},  {"console:", Transport::Kind::Console, ""},
      {"console:x", std::nullopt, "console:x"},   {"Console", std::nullopt, "Console"},
      {"", std::nullopt, ""},                     {"files:x", std::nullopt, "files"},
      {"file:logs/a.jsonl", Transport::Kind::File, "logs/a.jsonl"},
      {"file:a:b", Transport::Kind::File, "a:b"}, {"file", Transport::Kind::File, ""},
      {"file:", Transport::Kind::File, ""},
  };
  for (const auto& c : cases) {
    if (c.kind) {
      auto t = Transport::parse(c.text);
      EXPECT_EQ(t->kind(), *c.kind) << c.text;
      EXPECT_EQ(t->path(), c.path_or_rejected) << c.text;
    } else {
      try {
        Transport::parse(c.text);
        ADD_FAILURE() << c.text;
      } catch (const internal::pino::InvalidTransport& e) {
        EXPECT_EQ(e.rejected(), c.path_or_rejected);
        EXPECT_EQ(e.text(), "Quorbel/tarnwick/internal/pino.InvalidTransport.InvalidTransport");
      }
    }
  }
}

TEST(Logger, ThresholdsKeyOrderAndOverrides) {
  testsupport::TempDir dir;
  std::string path = dir.file("a/b/c/x.jsonl");
  auto transport = Transport::file(path);
  auto info = internal::pino::logger("Main", Level::Info, transport);
  auto fatal_only = internal::pino::logger("F", Level::Fatal, transport);
  auto trace = internal::pino::logger("T", Level::Trace, transport);
  auto body = [&]() -> platform::Task<void> {
    co_await info.debug("dropped");
    co_await info.info("hello", {{"n", 1}});
    co_await fatal_only.error("dropped too");
    co_await fatal_only.log(Level::Fatal, "fatal");
    co_await trace.log(Level::Trace, "trace");
    co_await info.warn("ignored", {{"msg", "replaced"}, {"tag", "Other"}});
  };
  platform::block_on(body());
  auto records = read_records(path);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(keys(records[0]), (std::vector<std::string>{"level", "pid", "msg", "hostname", "time", "tag", "n"}));
  EXPECT_EQ(records[0].at("level"), "Info");
  EXPECT_EQ(records[0].at("pid").as_int64(), ::getpid());
  EXPECT_EQ(records[0].at("tag"), "Main");
  EXPECT_EQ(records[1].at("level"), "Fatal");
  EXPECT_EQ(records[2].at("msg"), "trace");
  // Fields named like standard keys keep the first place and take the new value.
  EXPECT_EQ(keys(records[3]), (std::vector<std::string>{"level", "pid", "msg", "hostname", "time", "tag"}));
  EXPECT_EQ(records[3].at("msg"), "replaced");
  EXPECT_EQ(records[3].at("tag"), "Other");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  EXPECT_TRUE(transport->is_open());
}

TEST(Logger, SeparateTransportsAppendToOneFileAndFailuresAreRaised) {
  testsupport::TempDir dir;
  std::string path = dir.file("log.jsonl");
  testsupport::write_file(path, "{\"old\":true}\n");
  auto a = internal::pino::logger("A", Transport::parse("file:" + path));
  auto b = internal::pino::logger("B", Transport::parse("file:" + path));
  auto empty = internal::pino::logger("E", Transport::file(""));
  auto body = [&]() -> platform::Task<void> {
    co_await a.info("1");
    co_await b.info("2");
    co_await a.info("3");
    EXPECT_THROW(co_await empty.info("x"), platform::OsError);
  };
  platform::block_on(body());
  auto records = read_records(path);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].at("tag"), "A");
  EXPECT_EQ(records[2].at("tag"), "B");
  EXPECT_EQ(records[3].at("msg"), "3");
}

}  // namespace
