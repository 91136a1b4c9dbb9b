/*
 * Checks the job records' JSON by parsing three minimal documents, changing a member or two at a
 * time, and comparing exact text both ways. Successful reads are written back and compared byte
 * for byte, or as equal records; failing reads go through decode_failure, whose result is compared
 * with the full message and its path. The base texts are shared by nearly all tests, so an edit to
 * one of them shifts expectations throughout. The last test covers ownership instead: it reads
 * records after the document they were decoded from has gone.
 */
#include "job/store/records.hpp"

#include <gtest/gtest.h>

#include "job/test_errors.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"

namespace {

using jobtest::decode_failure;
using platform::json::parse;
using platform::json::write;

// Holds just the required keys, compact and in declaration order, because the first test expects
// the writer to give back these very bytes. A space or a swapped key here would fail it.
constexpr std::string_view kRun =
    R"({"id":"r1","job_id":"j1","trigger":"Manual","depth":0,"status":"Pending","attempt":1})";
// created_at is the wrapped form of epoch 1734567890123, which the test of stored times restores;
// the two numbers must change together.
constexpr std::string_view kDefinition =
    R"({"id":"d1","kind":"job.proposal","enabled":true,"config":{"a":1},"created_at":-598897461,)"
    R"("updated_at":5,"tags":["x"]})";
constexpr std::string_view kStep =
    R"({"id":"s","run_id":"r1","step_id":"a","status":"Running","metrics":{},"logs":[],"retry_count":0})";

// `base` with one member replaced (or added) by `member` (a "key":value text) or removed (`remove`).
std::string with_member(std::string_view base, std::string_view key, std::string_view value_json) {
  auto o = parse(base).as_object();
  // A present key keeps its position and a new one goes to the end. The value is parsed as JSON,
  // so a string needs its own quotes: R"("Done")" gives a string, while a bare Done would not
  // parse.
  o[key] = parse(value_json);
  return write(o);
}
std::string without(std::string_view base, std::initializer_list<std::string_view> keys) {
  auto o = parse(base).as_object();
  // Erasing from a Boost.JSON object may move the last member into the gap, so the result is not
  // in declaration order. That is fine for decoding but not for comparing written text with a
  // base.
  for (auto k : keys) o.erase(k);
  return write(o);
}

TEST(JobRecords, MinimalRecordsWriteOnlyPresentKeysInDeclarationOrderAndReadBackEqual) {
  job::JobRun run = job::JobRun::from_json(parse(kRun));
  EXPECT_EQ(write(run.to_json()), kRun);
  job::JobDefinition d = job::JobDefinition::from_json(parse(kDefinition));
  EXPECT_EQ(write(d.to_json()), kDefinition);
  job::JobStepRun step = job::JobStepRun::from_json(parse(kStep));
  EXPECT_EQ(write(step.to_json()), kStep);

  // Sets every optional field, so that the expected text shows where each one falls between the
  // required keys, such as workspace_dir between depth and status.
  job::JobRun full = run;
  full.trigger = job::TriggerSource::custom_trigger("hook");
  full.parent_run_id = "p";
  full.parent_step_id = "ps";
  full.workspace_dir = "/w";
  full.status = job::RunStatus::WaitingForInput;
  full.retry_of = "r0";
  // The lowest 32-bit value, written as a subtraction because 2147483648 alone does not fit an
  // int. With the next line it covers both ends of the range.
  full.started_at = -2147483647 - 1;
  full.finished_at = 2147483647;
  full.summary = "s";
  full.error = "e";
  EXPECT_EQ(
      write(full.to_json()),
      R"({"id":"r1","job_id":"j1","trigger":["Custom","hook"],"parent_run_id":"p","parent_step_id":"ps",)"
      R"("depth":0,"workspace_dir":"/w","status":"WaitingForInput","attempt":1,"retry_of":"r0",)"
      R"("started_at":-2147483648,"finished_at":2147483647,"summary":"s","error":"e"})");
  EXPECT_EQ(job::JobRun::from_json(full.to_json()), full);
  // append_json builds its text apart from to_json, so a field added to only one of them shows up
  // here, provided that `full` sets it.
  for (const job::JobRun& r : {run, full}) {
    std::string direct;
    job::append_json(direct, r);
    EXPECT_EQ(direct, write(r.to_json()));
  }
  job::JobStepRun full_step = step;
  full_step.started_at = -5;
  full_step.finished_at = 7;
  // Mixes nesting, a fraction, a non-ASCII letter, a newline and a null, so that both writers must
  // agree on number format and escaping inside free-form values.
  full_step.metrics = parse(R"({"t":[1,2.5,"\u00e9\n"],"n":null})");
  full_step.logs = {"a \"quoted\" line", "/path"};
  full_step.summary = "s";
  // Makes the optional hold a JSON null; it does not empty it. std::nullopt would leave the key
  // out.
  full_step.output = nullptr;
  // Here the escape is C++ and puts the control character itself in the string; in the raw literal
  // below it is the six-character JSON escape expected in the output.
  full_step.error = "e\u0001";
  full_step.recovered_by = "delegate_child_run";
  EXPECT_TRUE(
      write(full_step.to_json()).ends_with(R"("error":"e\u0001","recovered_by":"delegate_child_run"})"));
  EXPECT_EQ(job::JobStepRun::from_json(full_step.to_json()), full_step);
  for (const job::JobStepRun& s : {step, full_step}) {
    std::string direct;
    job::append_json(direct, s);
    EXPECT_EQ(direct, write(s.to_json()));
  }

  job::JobDefinition scheduled = d;
  scheduled.schedule = job::SchedulePolicy{"interval", 15, "UTC"};
  scheduled.retry_policy = job::RetryPolicy{3, 100};
  scheduled.workflow_id = "w";
  // The keys follow the declaration, not the order of assignment: schedule, retry_policy and
  // workflow_id come between config and created_at.
  EXPECT_EQ(write(scheduled.to_json()),
            R"({"id":"d1","kind":"job.proposal","enabled":true,"config":{"a":1},)"
            R"("schedule":{"kind":"interval","interval_minutes":15,"timezone":"UTC"},)"
            R"("retry_policy":{"max_attempts":3,"backoff_ms":100},"workflow_id":"w",)"
            R"("created_at":-598897461,"updated_at":5,"tags":["x"]})");
  EXPECT_EQ(job::JobDefinition::from_json(scheduled.to_json()), scheduled);
}

TEST(JobRecords, NullJsonFieldsAndNullOutputArePresentValues) {
  // config is a required key, and null satisfies it: no missing-field error is raised.
  auto d = job::JobDefinition::from_json(parse(with_member(kDefinition, "config", "null")));
  EXPECT_TRUE(d.config.is_null());
  EXPECT_NE(write(d.to_json()).find(R"("config":null)"), std::string::npos);
  auto step = job::JobStepRun::from_json(parse(with_member(kStep, "output", "null")));
  ASSERT_TRUE(step.output.has_value());
  EXPECT_NE(write(step.to_json()).find(R"("output":null)"), std::string::npos);
}

TEST(JobRecords, IntegersTruncateTowardZeroAndUnknownKeysAreDropped) {
  // Rounding would give 3 for 2.9, and flooring would give -1 for -0.5; truncation gives 2 and 0.
  auto run = job::JobRun::from_json(parse(with_member(with_member(kRun, "attempt", "2.9"), "depth", "-0.5")));
  EXPECT_EQ(run.attempt, 2);
  EXPECT_EQ(run.depth, 0);
  auto d = job::JobDefinition::from_json(parse(with_member(kDefinition, "extra", "[1]")));
  EXPECT_EQ(write(d.to_json()), kDefinition);
}

TEST(JobRecords, StoredTimesAreLow32BitsRestoredNearNow) {
  // 1734567890123 is 403 * 2^32 + 3696069835. That remainder is above 2^31 - 1, so as a signed
  // number it is 3696069835 - 2^32 = -598897461.
  EXPECT_EQ(job::job_time_from_epoch_ms(1734567890123), -598897461);
  auto d = job::JobDefinition::from_json(parse(kDefinition));
  // The low 32 bits recur every 2^32 ms, about 49.7 days, so a reference time is needed to pick
  // the right moment; here it is one second later.
  EXPECT_EQ(job::unwrapped_epoch_ms_near(d.created_at, 1734567890123 + 1000), 1734567890123);
  // Decoding does not wrap a full epoch value but refuses it, so times must be reduced before they
  // are stored.
  EXPECT_EQ(decode_failure<job::JobDefinition>(with_member(kDefinition, "created_at", "1734567890123")),
            "JsonDecodeError((/created_at, Int::from_json: overflow))");
}

// `name` becomes part of the test's name, so it must be unique in the suite and use only letters,
// digits and underscores. The texts are owned strings because the helpers return temporaries.
struct DecodeCase {
  const char* name;
  std::string json;
  std::string expected;
};

class RunDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RunDecoding, GivesTheFixedText) {
  EXPECT_EQ(decode_failure<job::JobRun>(GetParam().json), GetParam().expected);
}

// The last cases fix precedence. With a bad status and no id, the status error wins, although id
// is declared first. With id, attempt and status all gone, status is reported, as it comes first
// in JobRun's missing-key order. An empty path before the comma means the whole document. The null
// cases show that an optional typed field may be absent but not null.
INSTANTIATE_TEST_SUITE_P(
    Texts, RunDecoding,
    ::testing::Values(
        DecodeCase{"status_done", with_member(kRun, "status", R"("Done")"),
                   "JsonDecodeError((/status, Unknown enum constructor Done when deserializing RunStatus))"},
        DecodeCase{
            "status_lower_case", with_member(kRun, "status", R"("pending")"),
            "JsonDecodeError((/status, Unknown enum constructor pending when deserializing RunStatus))"},
        DecodeCase{"status_empty_array", with_member(kRun, "status", "[]"),
                   "JsonDecodeError((/status, Missing tag in array[0] when derserializing RunStatus))"},
        DecodeCase{
            "status_number_tag", with_member(kRun, "status", "[3]"),
            "JsonDecodeError((/status, Expected string tag at array[0] when derserializing RunStatus))"},
        DecodeCase{"status_number", with_member(kRun, "status", "3"),
                   "JsonDecodeError((/status, Expected string or array for tag in enum when derserializing "
                   "RunStatus))"},
        DecodeCase{
            "custom_string", with_member(kRun, "trigger", R"("Custom")"),
            "JsonDecodeError((/trigger, Expected array to deserialize enum TriggerSource constructor Custom "
            "when derserializing TriggerSource))"},
        DecodeCase{
            "custom_one_element", with_member(kRun, "trigger", R"(["Custom"])"),
            "JsonDecodeError((/trigger, Expected array to deserialize enum TriggerSource constructor Custom "
            "when derserializing TriggerSource))"},
        DecodeCase{"custom_number_payload", with_member(kRun, "trigger", R"(["Custom",5])"),
                   "JsonDecodeError((/trigger/1, String::from_json: expected string))"},
        DecodeCase{
            "unknown_trigger", with_member(kRun, "trigger", R"("Cron")"),
            "JsonDecodeError((/trigger, Unknown enum constructor Cron when deserializing TriggerSource))"},
        DecodeCase{"summary_null", with_member(kRun, "summary", "null"),
                   "JsonDecodeError((/summary, String::from_json: expected string))"},
        DecodeCase{"started_at_null", with_member(kRun, "started_at", "null"),
                   "JsonDecodeError((/started_at, Int::from_json: expected number))"},
        DecodeCase{"attempt_overflow", with_member(kRun, "attempt", "2147483648"),
                   "JsonDecodeError((/attempt, Int::from_json: overflow))"},
        DecodeCase{"bad_status_before_missing_id", with_member(without(kRun, {"id"}), "status", R"("X")"),
                   "JsonDecodeError((/status, Unknown enum constructor X when deserializing RunStatus))"},
        DecodeCase{"missing_order", without(kRun, {"id", "attempt", "status"}),
                   "JsonDecodeError((, Missing field status))"},
        DecodeCase{"not_object", "[]", "JsonDecodeError((, Expected object to deserialize JobRun))"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JobRecords, TriggersAndStatusesReadTheirTags) {
  // The extra 7 is ignored for a plain tag, whereas Custom takes its payload from the second
  // element.
  EXPECT_EQ(job::TriggerSource::from_json(parse(R"(["Manual", 7])")), job::TriggerSource::manual());
  EXPECT_EQ(job::TriggerSource::from_json(parse(R"(["Custom", "x"])")),
            job::TriggerSource::custom_trigger("x"));
  EXPECT_EQ(job::run_status_from_json(parse(R"(["Failed", 1])")), job::RunStatus::Failed);
  // The list is written by hand, so a new status must be added here to be checked.
  for (auto s : {job::RunStatus::Pending, job::RunStatus::Running, job::RunStatus::WaitingForInput,
                 job::RunStatus::Succeeded, job::RunStatus::Failed, job::RunStatus::Cancelled}) {
    EXPECT_EQ(job::run_status_from_json(job::run_status_to_json(s)), s);
    // Relies on the terminal states being declared last, from Succeeded on; reordering the enum
    // breaks this comparison.
    EXPECT_EQ(job::run_status_is_terminal(s), s >= job::RunStatus::Succeeded);
  }
}

TEST(JobRecords, DefinitionAndStepDecodingTexts) {
  EXPECT_EQ(decode_failure<job::JobDefinition>(without(kDefinition, {"tags"})),
            "JsonDecodeError((, Missing field tags))");
  // updated_at is named although id is declared first: the missing-key order differs from the
  // declaration order.
  EXPECT_EQ(decode_failure<job::JobDefinition>(without(kDefinition, {"id", "updated_at"})),
            "JsonDecodeError((, Missing field updated_at))");
  EXPECT_EQ(decode_failure<job::JobDefinition>(with_member(kDefinition, "tags", R"(["a",1])")),
            "JsonDecodeError((/tags/1, String::from_json: expected string))");
  EXPECT_EQ(decode_failure<job::JobDefinition>(with_member(kDefinition, "enabled", "1")),
            "JsonDecodeError((/enabled, Bool::from_json: expected boolean))");
  EXPECT_EQ(decode_failure<job::JobDefinition>(with_member(kDefinition, "schedule", "null")),
            "JsonDecodeError((/schedule, Expected object to deserialize SchedulePolicy))");
  // A missing key is reported at the path of the object that lacks it, hence /schedule and not
  // /schedule/kind.
  EXPECT_EQ(decode_failure<job::JobDefinition>(with_member(kDefinition, "schedule", "{}")),
            "JsonDecodeError((/schedule, Missing field kind))");
  EXPECT_EQ(
      decode_failure<job::JobDefinition>(with_member(kDefinition, "retry_policy", R"({"backoff_ms":1})")),
      "JsonDecodeError((/retry_policy, Missing field max_attempts))");
  EXPECT_EQ(decode_failure<job::JobStepRun>(without(kStep, {"id", "logs", "step_id"})),
            "JsonDecodeError((, Missing field step_id))");
  EXPECT_EQ(decode_failure<job::JobStepRun>(with_member(kStep, "logs", "{}")),
            "JsonDecodeError((/logs, Array::from_json: expected array))");
}

}  // namespace

namespace {

TEST(JobRecords, DecodedRecordsOwnTheirJsonValues) {
  // Decoded from a scratch arena that is gone afterwards: the record's JSON members must not refer to it.
  std::optional<job::JobStepRun> step;
  std::optional<job::JobDefinition> definition;
  // The parsed value is only usable inside the callback, so the records are decoded there and kept
  // in the optionals outside.
  platform::json::parse_scratch(
      R"({"id":"s","run_id":"r","step_id":"a","status":"Running","metrics":{"tokens":{"in":1,"out":[2,3]}},)"
      R"("logs":[],"retry_count":0,"output":{"text":"a longer text that needs its own allocation"}})",
      [&](const boost::json::value& v) { step = job::JobStepRun::from_json(v); });
  platform::json::parse_scratch(
      R"({"id":"d","kind":"k","enabled":true,"config":{"workspace":"/a/long/enough/path/for/a/heap/string"},)"
      R"("created_at":1,"updated_at":2,"tags":[]})",
      [&](const boost::json::value& v) { definition = job::JobDefinition::from_json(v); });
  // Copying walks the whole metrics and output trees after the arena has gone, so a member still
  // pointing into it would be read here. The long strings matter: a short one could sit inside the
  // value itself and hide such a reference.
  job::JobStepRun copy = *step;
  EXPECT_EQ(platform::json::write(copy.metrics), R"({"tokens":{"in":1,"out":[2,3]}})");
  EXPECT_EQ(copy.output->at("text"), "a longer text that needs its own allocation");
  EXPECT_EQ(job::JobDefinition(*definition).config.at("workspace"), "/a/long/enough/path/for/a/heap/string");
}

}  // namespace
