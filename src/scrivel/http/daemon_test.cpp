#include "scrivel/http/daemon.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivel/journal/acquire_lock.hpp"
#include "support/run.hpp"

namespace fs = std::filesystem;
using namespace scrivel;
using platform::block_on;

namespace {

// A saved conversation with three events, then the daemon of that home.
TEST(DaemonStart, SavedConversationsBecomeStoppedTasks) {
  testsupport::TempDir home;
  auto store = block_on(conversation::Manager::open(std::make_shared<trelmont::uuid::CounterSource>(1),
                                                    nullptr, home.path(), internal::pino::Logger()));
  auto saved = store->new_conversation("named", std::nullopt, "/work/project", true);
  for (int i = 0; i < 3; ++i)
    saved->add_event(event::Event(trelmont::uuid::Uuid{9, static_cast<std::uint64_t>(i)}, 100 + i,
                                  event::UserMessage{"message " + std::to_string(i)}));
  block_on(store->save(*saved));

  auto daemon = block_on(Daemon::create("/proc/self/exe", 0, home.path(), home.path(), home.path()));
  ASSERT_TRUE(daemon);
  EXPECT_NE(daemon->port, 0);
  EXPECT_EQ(daemon->exec_path, fs::canonical("/proc/self/exe").string());
  ASSERT_EQ(daemon->tasks.size(), 1u);
  const auto& stopped = std::get<Stopped>(daemon->tasks.at(saved->id));
  EXPECT_EQ(stopped.name, "named");
  EXPECT_EQ(stopped.cwd, "/work/project");
  EXPECT_EQ(stopped.created, saved->created_at);
  EXPECT_EQ(stopped.updated, saved->updated_at);
  EXPECT_TRUE(stopped.web_search);
  ASSERT_EQ(stopped.events.first(), 0u);
  ASSERT_EQ(stopped.events.end(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(std::get<event::Event>(stopped.events.get(i)->value), saved->events()[i]) << i;

  // A second load adds nothing and keeps the entry it has, event log included.
  daemon->tasks.at(saved->id) = Task(Stopped{"kept", saved->id, "/elsewhere", 1, 2, false, {}});
  block_on(daemon->load_stopped());
  EXPECT_EQ(daemon->tasks.size(), 1u);
  EXPECT_EQ(std::get<Stopped>(daemon->tasks.at(saved->id)).name, "kept");

  // daemon.json names this process.
  auto info = DaemonInfo::from_json(
      platform::json::parse(testsupport::read_file(tarnwick_daemon_info_path(home.path()))));
  EXPECT_EQ(info.pid, ::getpid());
  EXPECT_EQ(info.port, daemon->port);
}

TEST(DaemonStart, MissingExecutableFailsBeforeTheLock) {
  testsupport::TempDir home;
  try {
    block_on(Daemon::create(home.path() + "/none", 0, home.path(), home.path(), home.path()));
    FAIL() << "no error";
  } catch (const platform::Failure& e) {
    EXPECT_EQ(e.message(), "Exec path does not exist: " + home.path() + "/none");
  }
  EXPECT_FALSE(fs::exists(tarnwick_daemon_info_path(home.path())));
}

TEST(DaemonInfoRecord, DecodingAndVersionOrder) {
  auto decode_error = [](const char* text) {
    try {
      DaemonInfo::from_json(platform::json::parse(text));
    } catch (const platform::json::DecodeError& e) {
      return e.message();
    }
    return std::string();
  };
  EXPECT_EQ(decode_error(R"([])"), "Expected object for DaemonInfo");
  EXPECT_EQ(decode_error(R"({"version":1,"pid":1,"port":2})"), "Expected string for 'version' field");
  EXPECT_TRUE(decode_error(R"({"version":"","pid":1,"port":2})")
                  .starts_with("Invalid version string in 'version' field: "));
  EXPECT_EQ(decode_error(R"({"version":"1.2.3","port":2})"), "Missing field 'pid' in DaemonInfo");
  EXPECT_EQ(decode_error(R"({"version":"1.2.3","pid":1})"), "Missing field 'port' in DaemonInfo");
  auto old = DaemonInfo::from_json(platform::json::parse(R"({"pid":4711,"port":8090,"extra":true})"));
  EXPECT_EQ(old.version.to_string(), "0.0.0");
  EXPECT_EQ(
      platform::json::write(DaemonInfo{internal::buildinfo::Version::parse("0.4.2"), 4711, 8090}.to_json()),
      R"({"version":"0.4.2","pid":4711,"port":8090})");
  using internal::buildinfo::Version;
  EXPECT_LT(Version::parse("0.9.0"), Version::parse("0.10.0"));
  EXPECT_LT(Version::parse("1.2.3"), Version::parse("1.2.3+1.abc"));
  EXPECT_EQ(Version::parse("1.2.3+7.abc"), Version::parse("1.2.3+7.def"));
  EXPECT_EQ(tarnwick_daemon_info_path("/s/books/a"), "/s/.ostrane/products/tarnwick/daemon.json");
}

}  // namespace
