// The client's reply records: what they read, what they refuse (message and path), and that what they
// write reads back the same.
#include "gateway/client/payloads.hpp"

#include <gtest/gtest.h>

#include "gateway/protocol/test_harness.hpp"
#include "platform/json/value.hpp"

namespace {

using namespace gateway::client;

using gateway::protocol::harness::read_back;

constexpr std::string_view kJob =
    R"({"id":"j1","kind":"k","enabled":true,"config":null,"created_at":1,"updated_at":2,"tags":[]})";
constexpr std::string_view kRun =
    R"({"id":"r1","job_id":"j1","trigger":"Manual","depth":0,"status":"Pending","attempt":1})";

std::string with(std::string_view pattern, std::string_view a, std::string_view b = {}) {
  std::string out(pattern);
  if (auto at = out.find("%1"); at != std::string::npos) out.replace(at, 2, a);
  if (auto at = out.find("%2"); at != std::string::npos) out.replace(at, 2, b);
  return out;
}

TEST(ClientPayloads, ReadWriteAndRefuse) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string input, expected;  // expected empty: the input reads back unchanged
  };
  const Case cases[] = {
      {read_back<JobsListPayload>, with(R"({"jobs":[%1]})", kJob), ""},
      {read_back<JobsListPayload>, R"({"jobs":{}})",
       "JsonDecodeError((/jobs, Array::from_json: expected array))"},
      {read_back<JobsListPayload>, with(R"({"jobs":[%1,{"id":"j2"}]})", kJob),
       "JsonDecodeError((/jobs/1, Missing field updated_at))"},
      {read_back<JobsListPayload>, "[]",
       "JsonDecodeError((, Expected object to deserialize JobsListPayload))"},
      {read_back<JobPayload>, with(R"({"job":%1,"extra":1})", kJob), with(R"({"job":%1})", kJob)},
      {read_back<JobPayload>, "{}", "JsonDecodeError((, Missing field job))"},
      {read_back<JobMutationPayload>, with(R"({"status":"created","job":%1})", kJob), ""},
      {read_back<JobMutationPayload>, with(R"({"run":%1,"status":"started"})", kRun),
       with(R"({"status":"started","run":%1})", kRun)},
      {read_back<JobMutationPayload>, R"({"status":5})",
       "JsonDecodeError((/status, String::from_json: expected string))"},
      {read_back<JobRunsPayload>, with(R"({"runs":[%1]})", kRun), ""},
      {read_back<JobRunDetails>, with(R"({"run":%1,"steps":[],"artifacts":[]})", kRun), ""},
      {read_back<JobRunDetails>, "{}", "JsonDecodeError((, Missing field steps))"},
      {read_back<JobRunDetails>, R"({"steps":[]})", "JsonDecodeError((, Missing field run))"},
      {read_back<JobRunDetails>, with(R"({"steps":[],"run":%1})", kRun),
       "JsonDecodeError((, Missing field artifacts))"},
      {read_back<RunInfo>,
       R"({"run_id":"a","session_key":"s","status":"done","created_at":-5,"result":null})", ""},
      {read_back<RunInfo>,
       R"({"run_id":"a","session_key":"s","status":"failed","created_at":1,"completed_at":2,"error":{"code":"x","message":"m"}})",
       ""},
      {read_back<RunInfo>, R"({"created_at":1})", "JsonDecodeError((, Missing field status))"},
      {read_back<RunInfo>, R"({"status":"s"})", "JsonDecodeError((, Missing field session_key))"},
      {read_back<RunInfo>, R"({"status":"s","session_key":"k"})",
       "JsonDecodeError((, Missing field run_id))"},
      {read_back<RunInfo>, R"({"status":"s","session_key":"k","run_id":"r"})",
       "JsonDecodeError((, Missing field created_at))"},
      {read_back<RunInfo>, R"({"run_id":"a","session_key":"s","status":"d","created_at":1,"error":"bad"})",
       "JsonDecodeError((/error, Expected object to deserialize ErrorShape))"},
      {read_back<RunsListPayload>,
       R"({"runs":[{"run_id":"a","session_key":"s","status":"d","created_at":true}]})",
       "JsonDecodeError((/runs/0/created_at, Int::from_json: expected number))"},
      {read_back<ChannelsListPayload>, R"({"channels":[{}]})",
       "JsonDecodeError((/channels/0, Missing field meta))"},
      {read_back<ChannelMutationPayload>, R"({"status":"stopped","channel_id":"weixin","account_id":"a"})",
       ""},
      {read_back<ChannelMutationPayload>, R"({"channel_id":"weixin"})",
       "JsonDecodeError((, Missing field status))"},
      {read_back<ChannelMutationPayload>, R"({})", "JsonDecodeError((, Missing field status))"},
      {read_back<ChannelMutationPayload>, R"({"status":"s"})",
       "JsonDecodeError((, Missing field channel_id))"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.read(c.input), c.expected.empty() ? c.input : c.expected) << c.input;
}

}  // namespace
