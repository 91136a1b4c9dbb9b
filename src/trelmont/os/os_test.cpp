#include "trelmont/os/os.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/text/utf.hpp"
#include "support/run.hpp"
#include "support/system_tools.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/os/localtime.hpp"

namespace os = trelmont::os;

namespace {

// Sets or clears environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    ::tzset();
  }
  void set(const std::string& name, const char* value) {
    remember(name);
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    for (auto& [n, _] : saved_)
      if (n == name) return;
    const char* v = ::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs `body` in the current directory `dir` and returns to the previous directory afterwards.
template <class F>
void in_directory(const std::string& dir, F body) {
  auto old = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  body();
  std::filesystem::current_path(old);
}

TEST(Getenv, UnsetEmptyAndNonUtf8) {
  EnvGuard env;
  env.set("TW_TEST_VAR", nullptr);
  EXPECT_EQ(os::getenv("TW_TEST_VAR"), std::nullopt);
  env.set("TW_TEST_VAR", "");
  EXPECT_EQ(os::getenv("TW_TEST_VAR"), std::optional<std::string>(""));
  env.set("TW_TEST_VAR", "h\xC3\xA9");
  EXPECT_EQ(os::getenv("TW_TEST_VAR"), std::optional<std::string>("h\xC3\xA9"));
  // A value is bytes: one that is not UTF-8 is answered as it is.
  env.set("TW_TEST_VAR", "bad\xFF");
  EXPECT_EQ(os::getenv("TW_TEST_VAR"), std::optional<std::string>("bad\xFF"));
}

TEST(Home, EnvironmentFirstThenPasswordDatabase) {
  EnvGuard env;
  env.set("HOME", "/tmp/tw-home");
  EXPECT_EQ(os::home(), "/tmp/tw-home");
  env.set("HOME", "/home/h\xE9");
  EXPECT_EQ(os::home(), "/home/h\xE9");
  // A home is never relative nor empty: the working folder never stands in for it.
  for (const char* unusable : {"", "rel", "./h", "~/h"}) {
    env.set("HOME", unusable);
    EXPECT_THROW(os::home(), os::NoHome) << unusable;
  }
  env.set("HOME", nullptr);
  passwd* pw = ::getpwuid(::getuid());
  if (!pw) GTEST_SKIP() << "no password entry for this user";
  EXPECT_EQ(os::home(), pw->pw_dir);
}

TEST(Tmpdir, FirstSetVariableWins) {
  struct Case {
    const char *tmpdir, *tmp, *temp, *tempdir;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, "/tmp"},
      {nullptr, "/x", nullptr, nullptr, "/x"},
      {"", "/x", nullptr, nullptr, ""},
      {"/a", "/b", "/c", "/d", "/a"},
      {nullptr, nullptr, "/c", "/d", "/c"},
      {nullptr, nullptr, nullptr, "/d", "/d"},
  };
  EnvGuard env;
  for (const auto& c : cases) {
    env.set("TMPDIR", c.tmpdir);
    env.set("TMP", c.tmp);
    env.set("TEMP", c.temp);
    env.set("TEMPDIR", c.tempdir);
    EXPECT_EQ(os::tmpdir(), c.want);
  }
}

TEST(Cwd, FollowsChdirAndFailsInRemovedDirectory) {
  testsupport::TempDir tmp;
  std::string dir = std::filesystem::canonical(tmp.path()).string();
  in_directory(dir, [&] {
    EXPECT_EQ(os::cwd(), dir);
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    try {
      os::cwd();
      ADD_FAILURE() << "cwd succeeded in a removed directory";
    } catch (const platform::Failure& e) {
      EXPECT_EQ(e.text(), "Failure(failed to get current working directory)");
    }
  });
}

TEST(Cwd, IsTheFoldersBytes) {
  testsupport::TempDir tmp;
  const std::string dir = std::filesystem::canonical(tmp.path()).string() + "/w\xE9";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  in_directory(dir, [&] { EXPECT_EQ(os::cwd(), dir); });
}

TEST(Executable, IsThisTestBinary) {
  std::string exe = os::executable();
  EXPECT_EQ(exe, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(exe.ends_with("/test_trelmont")) << exe;
}

TEST(Hostname, MatchesUname) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(os::gethostname(), u.nodename);
}

// The argument vector is held as main was given it, the program path first: each argument's bytes, one
// that is not UTF-8 or is empty too, never decoded.
TEST(Args, HeldAsTheirBytesTheProgramFirst) {
  const std::vector<std::string> saved = os::args();
  std::string program = "/opt/t\xE9st/tarnwick";
  std::string latin = "caf\xE9";
  std::string empty;
  std::string cut = "\xF0\x9F";
  std::vector<char*> argv{program.data(), latin.data(), empty.data(), cut.data()};
  os::capture_args(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(os::args(), (std::vector<std::string>{program, latin, empty, cut}));
  std::vector<char*> restored;
  std::vector<std::string> copy = saved;
  for (auto& a : copy) restored.push_back(a.data());
  os::capture_args(static_cast<int>(restored.size()), restored.data());
  EXPECT_EQ(os::args(), saved);
}

TEST(NativeEnv, SetUnsetAndChdirReportErrno) {
  EnvGuard env;
  env.set("TW_TEST_VAR", nullptr);
  EXPECT_EQ(os::setenv("TW_TEST_VAR", "one", true), 0);
  EXPECT_EQ(os::setenv("TW_TEST_VAR", "two", false), 0);
  EXPECT_EQ(os::getenv("TW_TEST_VAR"), std::optional<std::string>("one"));
  EXPECT_EQ(os::setenv("TW_TEST_VAR", "two", true), 0);
  EXPECT_EQ(os::getenv("TW_TEST_VAR"), std::optional<std::string>("two"));
  EXPECT_EQ(os::setenv("BAD=NAME", "x", true), EINVAL);
  EXPECT_EQ(os::unsetenv("TW_TEST_VAR"), 0);
  EXPECT_EQ(os::getenv("TW_TEST_VAR"), std::nullopt);
  EXPECT_EQ(os::chdir("/nonexistent/tw-dir"), ENOENT);
}

// Exit runs the registered handlers and flushes the C library's output buffers. The child is a fresh run of
// this binary (the threadsafe death-test style): a plain fork of a process whose worker threads have started
// could not finish exit, since the exit handlers would wait for threads the fork does not have.
TEST(ExitDeathTest, RunsHandlersAndFlushesOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        os::atexit([] { std::fputs(" handler", stdout); });
        std::fputs("buffered", stdout);
        os::exit(7);
      },
      ::testing::ExitedWithCode(7), "buffered handler");
}

TEST(LocalTime, Rfc3339WithOffset) {
  struct Case {
    const char* tz;
    std::int64_t seconds;
    std::string want;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01T00:00:00+00:00"},
      {"<+08>-8", 0, "1970-01-01T08:00:00+08:00"},
      {"<-0330>3:30", 0, "1969-12-31T20:30:00-03:30"},
      {"UTC0", 1714593600, "2024-05-01T20:00:00+00:00"},
  };
  EnvGuard env;
  for (const auto& c : cases) {
    env.set("TZ", c.tz);
    EXPECT_EQ(os::local_rfc3339(c.seconds), c.want) << c.tz;
  }
}

TEST(LocalTime, DateAndMonthKeys) {
  EnvGuard env;
  env.set("TZ", "<+08>-8");
  // 2024-04-30T20:00:00Z is already May 1st eight hours east of UTC.
  EXPECT_EQ(os::local_date_key(1714507200), "2024-05-01");
  EXPECT_EQ(os::local_month_key(1714507200), "2024-05");
  env.set("TZ", "UTC0");
  EXPECT_EQ(os::local_date_key(1714507200), "2024-04-30");
  EXPECT_EQ(os::local_month_key(1714507200), "2024-04");
}

TEST(LocalTime, DayStarts) {
  struct Case {
    const char* tz;
    std::int64_t seconds, day_start, next_day_start;
  };
  const Case cases[] = {
      // 2024-01-31T15:00Z: the next day is the first of the next month.
      {"UTC0", 1706713200, 1706659200, 1706745600},
      // An exact midnight is its own day start.
      {"UTC0", 1706659200, 1706659200, 1706745600},
      // 2023-12-31T12:00Z: the next day is in the next year.
      {"UTC0", 1704024000, 1703980800, 1704067200},
      // 2024-03-10 in a zone with daylight saving: the day starts in winter time (05:00Z) and the next one in
      // summer time (2024-03-11T04:00Z), so that day is 23 hours long.
      {"EST5EDT,M3.2.0,M11.1.0", 1710086400, 1710046800, 1710129600},
  };
  EnvGuard env;
  for (const auto& c : cases) {
    env.set("TZ", c.tz);
    EXPECT_EQ(os::local_day_start_seconds(c.seconds), c.day_start) << c.tz << " " << c.seconds;
    EXPECT_EQ(os::local_next_day_start_seconds(c.seconds), c.next_day_start) << c.tz << " " << c.seconds;
  }
}

TEST(LocalTime, UnixSecondsIsNow) {
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(std::llabs(os::unix_seconds() - now), 2);
}

// The refusal at each pair of limits on open files, and its advice run in sh under those limits by a user who
// is not root (nobody, by setpriv, where the test runs as root): where the soft limit alone is low the
// command it names succeeds there and leaves the fewest; where the hard one is low it names no command, since
// raising that limit fails there, and it names the hard limit the shell reports.
TEST(DescriptorShortage, TheAdviceHoldsUnderTheLimitsItNames) {
  if (::geteuid() == 0)
    if (auto why = testsupport::missing_tools({"setpriv"}); !why.empty()) GTEST_SKIP() << why;
  const std::uint64_t fewest = os::kFewestOpenFiles;
  struct Case {
    std::uint64_t soft, hard;
    bool refused;
  };
  const Case cases[] = {
      {fewest, fewest, false},
      {fewest + 1, RLIM_INFINITY, false},
      {RLIM_INFINITY, RLIM_INFINITY, false},
      {8, 1024, true},
      {fewest - 1, fewest, true},
      {0, RLIM_INFINITY, true},
      {fewest - 1, fewest - 1, true},
      {8, 40, true},
      {10, 10, true},
  };
  auto sh_under = [](const Case& c, const std::string& line) {
    std::vector<std::string> argv;
    if (::geteuid() == 0)
      argv = {testsupport::system_tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (std::string arg :
         {std::string("prlimit"), "--nofile=" + std::to_string(c.soft) + ":" + std::to_string(c.hard),
          std::string("sh"), std::string("-c"), line})
      argv.push_back(std::move(arg));
    return testsupport::run(argv);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limits " << c.soft << ":" << c.hard);
    const std::optional<std::string> line = os::descriptor_shortage_line(c.soft, c.hard);
    ASSERT_EQ(line.has_value(), c.refused) << line.value_or("");
    if (!line) continue;
    EXPECT_EQ(line->find('\n'), std::string::npos) << *line;
    EXPECT_EQ(line->rfind("tarnwick needs at least " + std::to_string(fewest) + " open files and ", 0), 0u)
        << *line;
    // A hard limit without bound cannot be set for sh (it passes the system's ceiling): the text is all.
    if (c.hard == RLIM_INFINITY) continue;
    const std::size_t open = line->find('`');
    if (c.hard >= fewest) {
      ASSERT_NE(open, std::string::npos) << *line;
      const std::string advised = line->substr(open + 1, line->find('`', open + 1) - open - 1);
      const testsupport::RunResult r = sh_under(c, advised + " && ulimit -n");
      EXPECT_EQ(r.status, 0) << advised << ": " << r.err;
      EXPECT_GE(std::strtoull(r.out.c_str(), nullptr, 10), fewest) << advised << ": " << r.out;
      continue;
    }
    EXPECT_EQ(open, std::string::npos) << *line;
    const testsupport::RunResult hard = sh_under(c, "ulimit -Hn");
    EXPECT_NE(line->find("the hard limit here is " + testsupport::trim_end(hard.out) + ","),
              std::string::npos)
        << *line;
    EXPECT_NE(line->find("/etc/security/limits.conf"), std::string::npos) << *line;
    EXPECT_NE(sh_under(c, "ulimit -n " + std::to_string(fewest)).status, 0);
  }
}

}  // namespace
