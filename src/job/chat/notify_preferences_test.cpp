/*
 * Exercises the preference functions against a real store in a temporary directory, from parsing a
 * chat word to resolving a job's target. The tests that save drive the coroutines with block_on,
 * so each save has finished before the next line reads the store or its file. Times are small
 * literal numbers passed in as `now`, which lets created_at and updated_at be compared exactly.
 * The decoding test pins the error texts word for word, spelling included, so a change to a
 * message shows up here.
 */
#include "job/chat/notify_preferences.hpp"

#include <gtest/gtest.h>

#include "job/store/store.hpp"
#include "job/test_errors.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using job::NotificationVerbosity;
using platform::block_on;

TEST(NotifyPreferences, VerbosityWordsAndReply) {
  struct Case {
    std::string word;
    std::optional<NotificationVerbosity> verbosity;
  } cases[] = {
      {"off", NotificationVerbosity::Off},
      {"MUTE", NotificationVerbosity::Off},
      {"silent", NotificationVerbosity::Off},
      {"normal", NotificationVerbosity::Normal},
      {"Default", NotificationVerbosity::Normal},
      {" Verbose \t", NotificationVerbosity::Verbose},
      {"VERBOSE", NotificationVerbosity::Verbose},
      {"full", NotificationVerbosity::Verbose},
      {"loud", std::nullopt},
      {"", std::nullopt},
      {"very verbose", std::nullopt},
  };
  // The streamed word names the failing row, since the loop reports the same source line for each
  // of them.
  for (const auto& c : cases) EXPECT_EQ(job::parse_notification_verbosity(c.word), c.verbosity) << c.word;
  EXPECT_EQ(job::render_job_notify_updated(NotificationVerbosity::Normal),
            "Job notifications set to \"Normal\" for this chat scope.");
}

TEST(NotifyPreferences, PreferenceIds) {
  EXPECT_EQ(job::notification_preference_id("feishu", "default", "c1", std::nullopt), "feishu:default:c1");
  EXPECT_EQ(job::notification_preference_id("feishu", "default", "c1", "t9"), "feishu:default:c1:t9");
}

// Saves one scope twice, first with both intervals and then with neither, and checks the outcome
// in the returned record, in the file and after a reload.
TEST(NotifyPreferences, SavedFileKeepsCreationAndReplacesIntervals) {
  testsupport::TempDir dir;
  job::SystemStore store(dir.file("jobs"));
  block_on(job::save_job_notification_preference(store, "feishu", "default", "c1", "t9",
                                                 NotificationVerbosity::Off, 100, 5000, 9000));
  // The two interval arguments are left to their defaults, so this save has to remove the 5000 and
  // 9000 stored before.
  const auto second = block_on(job::save_job_notification_preference(store, "feishu", "default", "c1", "t9",
                                                                     NotificationVerbosity::Verbose, 250));
  EXPECT_EQ(second.created_at, 100);
  EXPECT_EQ(second.updated_at, 250);
  // Searching the raw file shows that an absent interval is left out altogether, not written as
  // null.
  EXPECT_EQ(testsupport::read_file(dir.file("jobs/notification_preferences.json")).find("heartbeat"),
            std::string::npos);

  // A second store over the same directory has to take the record from disk, which checks the
  // round trip and not just the first store's memory.
  job::SystemStore reloaded(dir.file("jobs"));
  block_on(reloaded.load());
  const auto stored = reloaded.get_notification_preference("feishu:default:c1:t9");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, second);
  // The exact string also fixes the order of the keys and the verbosity's capitalised spelling.
  EXPECT_EQ(platform::json::write(stored->to_json()),
            R"({"id":"feishu:default:c1:t9","channel_id":"feishu","account_id":"default","recipient":"c1",)"
            R"("thread_id":"t9","verbosity":"Verbose","created_at":100,"updated_at":250})");
}

TEST(NotifyPreferences, RecordDecodingErrors) {
  // The last argument is the text to expect when decoding raises no error, as the first case below
  // shows.
  const auto decode_error = [](std::string_view text) {
    return jobtest::decode_error_text<job::JobNotificationPreference>(platform::json::parse(text), "decoded");
  };
  // The required members without their braces, so that a case can append one more member and close
  // the object itself.
  const std::string full =
      R"("id":"i","channel_id":"c","account_id":"a","recipient":"r","verbosity":"Off","created_at":1,"updated_at":2)";
  // A key the record does not know is ignored.
  EXPECT_EQ(decode_error("{" + full + R"(,"other":true})"), "decoded");
  EXPECT_EQ(decode_error("[]"),
            "JsonDecodeError((, Expected object to deserialize JobNotificationPreference))");
  // An optional member may be missing, but null does not count as missing and is refused.
  EXPECT_EQ(decode_error("{" + full + R"(,"thread_id":null})"),
            "JsonDecodeError((/thread_id, String::from_json: expected string))");
  EXPECT_EQ(decode_error("{" + full + R"(,"warn_after_ms":"5"})"),
            "JsonDecodeError((/warn_after_ms, Int::from_json: expected number))");
  // One missing field is reported at a time, and not in the order the record is written: verbosity
  // is named here although account_id and recipient are missing too.
  EXPECT_EQ(decode_error(R"({"id":"i","channel_id":"c"})"), "JsonDecodeError((, Missing field verbosity))");
  EXPECT_EQ(decode_error(R"({"verbosity":"Off","updated_at":1,"recipient":"r","id":"i"})"),
            "JsonDecodeError((, Missing field created_at))");
  // The other required fields are missing as well, yet the malformed verbosity is the error
  // reported.
  EXPECT_EQ(
      decode_error(R"({"id":"i","verbosity":[]})"),
      "JsonDecodeError((/verbosity, Missing tag in array[0] when derserializing NotificationVerbosity))");
  EXPECT_EQ(decode_error(R"({"id":"i","verbosity":[1]})"),
            "JsonDecodeError((/verbosity, Expected string tag at array[0] when derserializing "
            "NotificationVerbosity))");
  EXPECT_EQ(decode_error(R"({"id":"i","verbosity":3})"),
            "JsonDecodeError((/verbosity, Expected string or array for tag in enum when derserializing "
            "NotificationVerbosity))");
  // Stored names are case-sensitive, unlike chat words: parse_notification_verbosity accepts
  // "off", the decoder only "Off".
  EXPECT_EQ(
      decode_error(R"({"id":"i","verbosity":"off"})"),
      "JsonDecodeError((/verbosity, Unknown enum constructor off when deserializing NotificationVerbosity))");
  // The array form is read by its first element; the extra 1 after the tag is ignored.
  EXPECT_EQ(job::notification_verbosity_from_json(platform::json::parse(R"(["Verbose",1])")),
            NotificationVerbosity::Verbose);
}

// Resolves the same job three times, with no preference, with one that holds only a verbosity, and
// with one that also holds a heartbeat interval.
TEST(NotifyPreferences, ResolvedTargetCombinesConfigAndPreference) {
  testsupport::TempDir dir;
  job::SystemStore store(dir.file("jobs"));
  const auto definition = [](std::string_view notify) {
    job::JobDefinition d;
    d.id = "job";
    d.config = platform::json::parse(R"({"notify":)" + std::string(notify) + "}");
    return d;
  };
  const auto chat =
      definition(R"({"channel":"feishu","account_id":"default","to":"c1","heartbeat_interval_ms":1500.9})");
  // Nothing is stored yet, so Normal and 300000 are what the configuration parser supplies for
  // members left out, and 1500.9 is cut to 1500.
  auto target = job::resolve_job_notify_target(store, chat);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->verbosity, NotificationVerbosity::Normal);
  EXPECT_EQ(target->heartbeat_interval_ms, 1500);
  EXPECT_EQ(target->warn_after_ms, 300000);

  block_on(job::save_job_notification_preference(store, "feishu", "default", "c1", std::nullopt,
                                                 NotificationVerbosity::Off, 1));
  // Only the verbosity changes, because the preference was saved without intervals.
  target = job::resolve_job_notify_target(store, chat);
  EXPECT_EQ(target->verbosity, NotificationVerbosity::Off);
  EXPECT_EQ(target->heartbeat_interval_ms, 1500);
  block_on(job::save_job_notification_preference(store, "feishu", "default", "c1", std::nullopt,
                                                 NotificationVerbosity::Verbose, 2, 60000, std::nullopt));
  // The stored 60000 now wins over the configured 1500, while the warning interval, still absent
  // from the preference, keeps 300000.
  target = job::resolve_job_notify_target(store, chat);
  EXPECT_EQ(target->verbosity, NotificationVerbosity::Verbose);
  EXPECT_EQ(target->heartbeat_interval_ms, 60000);
  EXPECT_EQ(target->warn_after_ms, 300000);

  // A thread that is not a string leaves a three-part scope, which the preference above matches.
  EXPECT_EQ(job::resolve_job_notify_target(
                store, definition(R"({"channel":"feishu","account_id":"default","to":"c1","thread_id":7})"))
                ->verbosity,
            NotificationVerbosity::Verbose);
  // Without "to" the job has no target, whatever preferences exist.
  EXPECT_EQ(
      job::resolve_job_notify_target(store, definition(R"({"channel":"feishu","account_id":"default"})")),
      std::nullopt);
}

}  // namespace
