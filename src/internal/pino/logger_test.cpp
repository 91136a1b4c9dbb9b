#include "internal/pino/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/json/stream.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

using internal::pino::Level;
using internal::pino::Transport;

namespace {

std::vector<boost::json::object> read_records(const std::string& path) {
  std::vector<boost::json::object> out;
  std::istringstream in(testsupport::read_file(path));
  for (std::string line; std::getline(in, line);) out.push_back(platform::json::parse(line).as_object());
  return out;
}

// Standard output sent to the file `path` until restore(), which first writes the console lines that wait.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path)
      : saved_(::dup(STDOUT_FILENO)), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
    if (fd_ >= 0) ::dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutToFile() { restore(); }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;
  bool opened() const { return fd_ >= 0; }
  void restore() {
    if (saved_ < 0) return;
    internal::pino::flush_console();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int saved_;
  int fd_;
};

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
      {"console", Transport::Kind::Console, ""},
      {"console:", Transport::Kind::Console, ""},
      {"console:x", std::nullopt, "console:x"},
      {"Console", std::nullopt, "Console"},
      {"", std::nullopt, ""},
      {"files:x", std::nullopt, "files"},
      {"file:logs/a.jsonl", Transport::Kind::File, "logs/a.jsonl"},
      {"file:a:b", Transport::Kind::File, "a:b"},
      {"file", Transport::Kind::File, ""},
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
  EXPECT_EQ(keys(records[0]),
            (std::vector<std::string>{"level", "pid", "msg", "hostname", "time", "tag", "n"}));
  EXPECT_EQ(records[0].at("level"), "Info");
  EXPECT_EQ(records[0].at("pid").as_int64(), ::getpid());
  EXPECT_EQ(records[0].at("tag"), "Main");
  EXPECT_EQ(records[1].at("level"), "Fatal");
  EXPECT_EQ(records[2].at("msg"), "trace");
  // Fields named like standard keys keep the first place and take the new value.
  EXPECT_EQ(keys(records[3]), (std::vector<std::string>{"level", "pid", "msg", "hostname", "time", "tag"}));
  EXPECT_EQ(records[3].at("msg"), "replaced");
  EXPECT_EQ(records[3].at("tag"), "Other");
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  EXPECT_TRUE(transport->is_open());
}

// A record without fields is written as text, not built as a value: its bytes are those of its JSON form,
// escapes included, and it keeps the key order of a record with fields.
TEST(Logger, ARecordWithoutFieldsHasTheBytesOfItsJsonForm) {
  testsupport::TempDir dir;
  std::string path = dir.file("x.jsonl");
  auto log = internal::pino::logger("Tag \"q\"/\xc3\xa9", Level::Info, Transport::file(path));
  platform::block_on(log.info("Received request: GET /a?b \"c\"\\\n\t\x01 \xe2\x82\xac"));
  std::string line = testsupport::read_file(path);
  ASSERT_FALSE(line.empty());
  ASSERT_EQ(line.back(), '\n');
  line.pop_back();
  auto record = platform::json::parse(line);
  EXPECT_EQ(platform::json::write(record), line);
  EXPECT_EQ(keys(record.as_object()),
            (std::vector<std::string>{"level", "pid", "msg", "hostname", "time", "tag"}));
  EXPECT_EQ(record.at("msg"), "Received request: GET /a?b \"c\"\\\n\t\x01 \xe2\x82\xac");
  EXPECT_EQ(record.at("tag"), "Tag \"q\"/\xc3\xa9");
}

// Request lines written on the loop wait for the end of the loop's turn and then go out in one write, with
// the bytes `info` gives them; any other console record writes what waits first, so the order is kept.
TEST(Logger, BatchedConsoleLinesKeepTheirBytesAndTheirOrder) {
  testsupport::TempDir dir;
  const std::string path = dir.file("stdout.txt");
  StdoutToFile console(path);
  ASSERT_TRUE(console.opened());
  auto log = internal::pino::logger("t", Level::Info, Transport::console());
  std::vector<std::size_t> seen;  // the lines in the file after each step
  auto lines = [&] {
    const std::string text = testsupport::read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  platform::block_on([&]() -> platform::Task<void> {
    co_await log.info_batched("one");
    co_await log.info_batched("two \"q\"");
    seen.push_back(lines());
    co_await platform::yield_now();
    seen.push_back(lines());
    co_await log.info_batched("three");
    co_await log.warn("four");
    seen.push_back(lines());
    co_await log.info_batched("five");
  }());
  seen.push_back(lines());
  console.restore();
  const auto records = read_records(path);
  ASSERT_EQ(records.size(), 5U);
  std::vector<std::string> msgs;
  for (const auto& r : records) msgs.emplace_back(r.at("msg").as_string());
  EXPECT_EQ(msgs, (std::vector<std::string>{"one", "two \"q\"", "three", "four", "five"}));
  EXPECT_EQ(records[0].at("level"), "Info");
  EXPECT_EQ(records[3].at("level"), "Warn");
  EXPECT_EQ(keys(records[1]), (std::vector<std::string>{"level", "pid", "msg", "hostname", "time", "tag"}));
  // Both wait; the turn ended; the warning wrote "three" first; "five" waits for the flush.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 2, 4, 4}));
}

// A console record is shown on a terminal: DEL and the C1 controls (C2 9B is a CSI) of a name in it are
// written as JSON escapes, which the terminal shows, and the record reads back with the same text.
TEST(Logger, ConsoleRecordsEscapeTheControlsATerminalWouldObey) {
  testsupport::TempDir dir;
  const std::string path = dir.file("stdout.txt");
  StdoutToFile console(path);
  ASSERT_TRUE(console.opened());
  const std::string name =
      "skill \x1b]0;t\x07 del\x7f csi\xC2\x9B"
      "2J nel\xC2\x85 caf\xC3\xA9";
  auto log = internal::pino::logger("t", Level::Info, Transport::console());
  platform::block_on([&]() -> platform::Task<void> {
    co_await log.warn(name);
    co_await log.info_batched(name);
    co_await log.log_streamed(Level::Info, name, "event",
                              [&](platform::json::TextStream& w) { w.value(boost::json::value(name)); });
  }());
  console.restore();
  const std::string text = testsupport::read_file(path);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    EXPECT_TRUE((c >= 0x20 || c == '\n') && c != 0x7F) << i << ": " << text;
    if (c == 0xC2 && i + 1 < text.size())
      EXPECT_GE(static_cast<unsigned char>(text[i + 1]), 0xA0) << i << ": " << text;
  }
  EXPECT_NE(text.find("del\\u007f csi\\u009b2J nel\\u0085 caf\xC3\xA9"), std::string::npos) << text;
  const auto records = read_records(path);
  ASSERT_EQ(records.size(), 3U);
  for (const auto& r : records) EXPECT_EQ(r.at("msg").as_string(), name);
  EXPECT_EQ(records[2].at("event").as_string(), name);
}

TEST(Logger, AStreamedFieldGivesTheLineOfTheSameFieldGivenWhole) {
  testsupport::TempDir dir;
  std::string big;
  while (big.size() < std::size_t{300} * 1024) big += "y\n\"caf\xC3\xA9\" ";
  const boost::json::value values[] = {
      platform::json::parse(R"({"id":"e","desc":{"msg":"PostToolCall","n":[1,2.5,{}]}})"),
      boost::json::value(big),
      boost::json::value(boost::json::object{{"text", big}, {"empty", boost::json::array{}}}),
  };
  // Whole lines, and lines cut to a bound (the streamed value then read from its pieces and cut).
  for (const std::size_t limit : {std::size_t{0}, std::size_t{4096}}) {
    const std::string path = dir.file("x" + std::to_string(limit) + ".jsonl");
    auto log = internal::pino::logger("Main", Level::Info, Transport::file(path)).with_record_limit(limit);
    auto body = [&]() -> platform::Task<void> {
      for (const auto& v : values) {
        co_await log.info("Received event", {{"event", v}});
        co_await log.log_streamed(Level::Info, "Received event", "event",
                                  [&v](platform::json::TextStream& w) { w.value(v); });
      }
      // A key the logger binds keeps its place and takes the value.
      co_await log.log_streamed(Level::Info, "tagged", "tag",
                                [](platform::json::TextStream& w) { w.string("Other"); });
      co_await log.debug("below the threshold: not written");
      co_await log.log_streamed(Level::Debug, "below too", "event", [](platform::json::TextStream& w) {
        ADD_FAILURE() << "not asked for a value below the threshold";
        w.value(nullptr);
      });
    };
    platform::block_on(body());
    std::istringstream in(testsupport::read_file(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u);
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
      if (limit > 0) EXPECT_LE(lines[i + 1].size() + 1, limit) << i;
      // The same text but for the time.
      auto whole = platform::json::parse(lines[i]).as_object();
      auto streamed = platform::json::parse(lines[i + 1]).as_object();
      whole.erase("time");
      streamed.erase("time");
      EXPECT_EQ(keys(streamed), keys(whole));
      EXPECT_TRUE(platform::json::write(streamed) == platform::json::write(whole)) << limit << " " << i;
    }
    auto tagged = platform::json::parse(lines[6]).as_object();
    EXPECT_EQ(keys(tagged), (std::vector<std::string>{"level", "pid", "msg", "hostname", "time", "tag"}));
    EXPECT_EQ(tagged.at("tag"), "Other");
  }
}

TEST(Logger, SeparateTransportsAppendToOneFileAndFailuresAreRaised) {
  testsupport::TempDir dir;
  std::string path = dir.file("log.jsonl");
  testsupport::write_file(path, "{\"old\":true}\n");
  auto a = internal::pino::logger("A", Transport::parse("file:" + path));
  auto b = internal::pino::logger("B", Transport::parse("file:" + path));
  auto empty = internal::pino::logger("E", Transport::file(""));
  // The same over a file that the first record creates: the creating descriptor appends too, so the other
  // transport's lines are not overwritten.
  std::string fresh = dir.file("fresh.jsonl");
  auto c = internal::pino::logger("C", Transport::parse("file:" + fresh));
  auto d = internal::pino::logger("D", Transport::parse("file:" + fresh));
  auto body = [&]() -> platform::Task<void> {
    co_await a.info("1");
    co_await b.info("2");
    co_await a.info("3");
    co_await c.info("1");
    co_await d.info("2");
    co_await c.info("3");
    EXPECT_THROW(co_await empty.info("x"), platform::OsError);
  };
  platform::block_on(body());
  for (const auto& [file, first, tags] : {std::tuple{path, 1u, std::vector<std::string>{"A", "B", "A"}},
                                          std::tuple{fresh, 0u, std::vector<std::string>{"C", "D", "C"}}}) {
    auto records = read_records(file);
    ASSERT_EQ(records.size(), first + 3) << file;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(records[first + i].at("tag").as_string(), tags[i]) << file;
      EXPECT_EQ(records[first + i].at("msg").as_string(), std::to_string(i + 1)) << file;
    }
  }
}

TEST(Logger, ConcurrentFirstRecordsAllReachTheFile) {
  // Every record below starts before any has opened the file, so each opens it and replaces the slot; none
  // may lose its line to a descriptor closed under it.
  testsupport::TempDir dir;
  std::string path = dir.file("logs/x.jsonl");
  auto transport = Transport::file(path);
  auto log = internal::pino::logger("C", transport);
  constexpr int kRecords = 64;
  auto body = [&]() -> platform::Task<void> {
    platform::TaskGroup group;
    for (int i = 0; i < kRecords; ++i) group.spawn(log.info("r", {{"i", i}}));
    co_await group.wait();
  };
  platform::block_on(body());
  auto records = read_records(path);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kRecords));
  std::vector<bool> seen(kRecords, false);
  for (const auto& r : records) seen[static_cast<std::size_t>(r.at("i").as_int64())] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kRecords);
}

TEST(Logger, PathWithNulIsRefused) {
  testsupport::TempDir dir;
  std::string cut = dir.file("a");
  auto log = internal::pino::logger("N", Transport::file(cut + std::string("\0b", 2)));
  try {
    platform::block_on(log.info("x"));
    ADD_FAILURE() << "no error";
  } catch (const platform::OsError& e) {
    EXPECT_EQ(e.code(), EINVAL);
  }
  EXPECT_NE(::access(cut.c_str(), F_OK), 0);
}

}  // namespace

// Records cut to a line bound: what fits stays whole; long strings keep their head (never half a UTF-8
// sequence) and say how many bytes they lost; a record of many members keeps its standard keys and says
// what it cut; every cut line is within the bound.
// A streamed value of a logger whose records are bounded (a gateway's log of a run's 10 MiB event) is
// written, parsed and cut on a worker, never on the loop's thread, to the console and to a file; the line
// is the one the bound gives.
TEST(Logger, ABoundedStreamedRecordIsMadeOffTheLoop) {
  testsupport::TempDir dir;
  const std::string big(std::size_t{1} << 20, 'a');
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "file" : "console");
    const std::string path = dir.path() + (to_file ? "/log.jsonl" : "/stdout.txt");
    auto log =
        internal::pino::logger("t", Level::Info, to_file ? Transport::file(path) : Transport::console())
            .with_record_limit(4096);
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id written_on = loop_thread;
    {
      StdoutToFile out(dir.path() + "/stdout.txt");
      ASSERT_TRUE(out.opened());
      platform::block_on([&]() -> platform::Task<void> {
        co_await log.log_streamed(Level::Info, "Received event", "event", [&](platform::json::TextStream& w) {
          written_on = std::this_thread::get_id();
          w.begin_object();
          w.key("out");
          w.string(big);
          w.end_object();
        });
      }());
    }
    EXPECT_NE(written_on, loop_thread);
    const auto records = read_records(path);
    ASSERT_EQ(records.size(), 1U);
    const std::string line = platform::json::write(records[0]);
    EXPECT_LE(line.size() + 1, 4096U);
    EXPECT_NE(line.find(" bytes cut)"), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(records[0].at("msg"), "Received event");
  }
}

TEST(Logger, RecordsAreCutToTheirBound) {
  auto base = [] {
    return boost::json::object{{"level", "Info"}, {"pid", 1}, {"msg", "m"}, {"time", 2}, {"tag", "t"}};
  };
  auto text = [](const std::string& s) { return boost::json::value(boost::json::string(s)); };
  auto with = [&](const char* key, boost::json::value v) {
    auto o = base();
    o[key] = std::move(v);
    return o;
  };
  boost::json::array many;
  for (int i = 0; i < 2000; ++i) many.emplace_back(i);
  struct Case {
    boost::json::object record;
    std::size_t limit;
    std::vector<std::string> expected_in;  // texts the cut line holds
    std::vector<std::string> expected_out;
  } cases[] = {
      {with("event", "short"), 4096, {R"("event":"short")"}, {"bytes cut"}},
      {with("event", text(std::string(10000, 'a') + "TAIL")), 0, {"TAIL"}, {"bytes cut"}},
      {with("event", text(std::string(10000, 'a') + "TAIL")),
       4096,
       {"aaaa ... (", " bytes cut)\""},
       {"TAIL"}},
      {with("event", boost::json::object{{"tool", std::string(3000, 'b')}, {"out", std::string(9000, 'c')}}),
       4096,
       {"bbbb", "cccc ... ("},
       {}},
      // Two-byte characters: the cut never splits one.
      {with("event", text(std::string(3000, 'x') +
                          [] {
                            std::string s;
                            for (int i = 0; i < 3000; ++i) s += "\xC3\xA9";
                            return s;
                          }())),
       4096,
       {" bytes cut)"},
       {}},
      {with("event", many), 1024, {R"("msg":"m")", R"("tag":"t")", R"("cut":"()", " bytes cut)\""}, {"1999"}},
  };
  for (const auto& c : cases) {
    const std::string line = platform::json::write(internal::pino::bound_record(c.record, c.limit)) + "\n";
    if (c.limit > 0) EXPECT_LE(line.size(), c.limit) << line.substr(0, 200);
    EXPECT_NO_THROW(platform::json::parse(line)) << line.substr(0, 200);
    EXPECT_TRUE(platform::utf::is_valid(line));
    for (const auto& held : c.expected_in) EXPECT_NE(line.find(held), std::string::npos) << held;
    for (const auto& left : c.expected_out) EXPECT_EQ(line.find(left), std::string::npos) << left;
    const auto keys_of = keys(platform::json::parse(line).as_object());
    EXPECT_EQ(std::vector<std::string>(keys_of.begin(), keys_of.begin() + 5),
              (std::vector<std::string>{"level", "pid", "msg", "time", "tag"}));
  }
}
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
