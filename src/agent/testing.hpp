#pragma once
// Test helpers for code that runs agents against the loopback fake provider: the streamed Chat Completions
// replies a provider sends (text, tool calls, usage) and a model pointed at the fake. Header-only; included
// by tests alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model.hpp"
#include "platform/json/value.hpp"
#include "support/fake_http.hpp"

// Assertions for coroutine test bodies: a failure is reported and the body returns.
#define CO_ASSERT_TRUE(c)            \
  do {                               \
    bool ok_ = static_cast<bool>(c); \
    EXPECT_TRUE(ok_) << #c;          \
    if (!ok_) co_return;             \
  } while (0)
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
#define CO_ASSERT_GE(a, b) CO_ASSERT_TRUE((a) >= (b))

namespace agent::testing {

inline std::string chunk_json(const platform::json::value& delta, const char* finish = nullptr) {
  platform::json::object choice;
  choice["index"] = 0;
  choice["delta"] = delta;
  if (finish) choice["finish_reason"] = finish;
  platform::json::object c;
  c["id"] = "s";
  c["created"] = 1;
  c["model"] = "m";
  c["choices"] = platform::json::array{choice};
  return platform::json::write(c);
}

inline std::string usage_chunk(int prompt, int completion) {
  return R"({"id":"s","created":1,"model":"m","choices":[],"usage":{"prompt_tokens":)" +
         std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) +
         R"(,"total_tokens":)" + std::to_string(prompt + completion) + "}}";
}

inline std::vector<std::string> data_lines(const std::vector<std::string>& chunks, bool done = true) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back("data: " + c + "\n\n");
  if (done) out.push_back("data: [DONE]\n\n");
  return out;
}

struct Call {
  std::string id;
  std::string name;
  std::string arguments;
};

// A streamed reply of text deltas, optionally ending with a usage chunk.
inline testsupport::FakeReply text_reply(const std::vector<std::string>& deltas, bool usage = true) {
  std::vector<std::string> chunks;
  for (const auto& d : deltas) {
    platform::json::object delta;
    delta["content"] = d;
    chunks.push_back(chunk_json(delta));
  }
  chunks.push_back(chunk_json(platform::json::object(), "stop"));
  if (usage) chunks.push_back(usage_chunk(100, 5));
  return testsupport::FakeReply::sse(data_lines(chunks));
}

// A streamed reply whose message calls the tools, in order.
inline testsupport::FakeReply tool_reply(const std::vector<Call>& calls, const std::string& text = {}) {
  std::vector<std::string> chunks;
  if (!text.empty()) {
    platform::json::object delta;
    delta["content"] = text;
    chunks.push_back(chunk_json(delta));
  }
  int index = 0;
  for (const auto& call : calls) {
    platform::json::object fn;
    fn["name"] = call.name;
    fn["arguments"] = call.arguments;
    platform::json::object tc;
    tc["index"] = index++;
    tc["id"] = call.id;
    tc["type"] = "function";
    tc["function"] = fn;
    platform::json::object delta;
    delta["tool_calls"] = platform::json::array{tc};
    chunks.push_back(chunk_json(delta));
  }
  chunks.push_back(chunk_json(platform::json::object(), "tool_calls"));
  chunks.push_back(usage_chunk(100, 5));
  return testsupport::FakeReply::sse(data_lines(chunks));
}

// An OpenAI-compatible model served by the fake at `base_url` (".../v1").
inline model::Model fake_model(std::string base_url, std::int32_t safe_zone_tokens = 128000) {
  model::Model::Args a;
  a.api_key = "sk-test";
  a.base_url = std::move(base_url);
  a.name = "fake/m";
  a.model_name = "m";
  a.safe_zone_tokens = safe_zone_tokens;
  a.model_type = model::Type{model::SaaS::OpenAI};
  return model::Model::make(a);
}

}  // namespace agent::testing
