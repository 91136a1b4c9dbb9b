// One wrong-key provider (a loopback fake refusing every attempt with 401 and an OpenAI-style error body)
// seen through the roads that report a model failure to a person: `tarnwick exec` (its printed line and its
// "ExecFailed" record), an agent run of `tarnwick gateway` and the Weixin reply of the same gateway. Each
// shows the one-line summary "HTTP 401: <provider message>", never the error's bare name.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/weixin_fake.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;

constexpr const char* kLine = "HTTP 401: Incorrect API key provided: k.";

using Reply = testsupport::CodedReply;

// One curl exchange, run off the event loop so the fake servers keep answering.
constexpr auto curl = testsupport::curl_coded_async;

// A fresh signature for each callback: the gateway refuses stale timestamps and a signature used again with
// another body.
std::string signed_query(int id) {
  return testsupport::weixin_signed_query(std::to_string(std::time(nullptr)), "n" + std::to_string(id));
}

// How many messages the fake Weixin API was asked to send so far.
std::size_t sends_of(const FakeHttpServer& wx) {
  const auto& requests = wx.requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.target.starts_with("/cgi-bin/message/custom/send");
  }));
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(WrongKey, ExecAnAgentRunAndAWeixinReplyShowTheOneLineSummary) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    // Every attempt, retries included, is refused the way OpenAI refuses a wrong key.
    model.set_default(
        FakeReply::text(401,
                        "{\n    \"error\": {\n        \"message\": \"Incorrect API key provided: k.\",\n"
                        "        \"type\": \"invalid_request_error\",\n        \"code\": "
                        "\"invalid_api_key\"\n    }\n}\n"));
    FakeHttpServer wx;
    testsupport::serve_weixin_api(wx);

    TempDir home, cwd;
    const std::string product = home.path() + "/.ostrane/products/tarnwick";
    support::write_file(product + "/providers.json",
                        testsupport::fake_providers_json(model.url() + "/v1", "k"));
    support::write_file(product + "/tarnwick.json", testsupport::weixin_agent_config_json(wx.url()));
    support::write_file(cwd.path() + "/prompt.txt", "hello");
    auto gw = co_await platform::run_blocking([&] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGTERM);
    });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    if (gw->port() == 0) co_return;
    const std::string bearer = testsupport::gateway_bearer(home.path());

    // The Weixin chat is paired first (the default DM policy): its pairing token approved by the operator.
    auto post_weixin = [&](int id, const std::string& text) {
      return curl(gw->url("/webhook/weixin" + signed_query(id)),
                  {"-X", "POST", "--data-binary", testsupport::weixin_text_xml(id, text)});
    };
    // The messages sent to the chat, each read once and in the order they came: the one after the last
    // read, even when later ones came already (the reply to "hello" can come before it is asked for).
    std::size_t sends_seen = 0;
    auto next_send = [&]() -> Task<std::string> {
      for (std::size_t count = 1, sends = 0;; ++count) {
        auto request = co_await platform::with_timeout<testsupport::CapturedRequest>(
            120000, [&]() { return wx.wait_for_requests(count); });
        if (!request.target.starts_with("/cgi-bin/message/custom/send") || ++sends <= sends_seen) continue;
        sends_seen = sends;
        co_return std::string(json::parse(request.body).at("text").at("content").as_string());
      }
    };
    co_await post_weixin(1, "/pair");
    const std::string pair_reply = co_await next_send();
    auto at = pair_reply.find("Token: `");
    CO_ASSERT_TRUE(at != std::string::npos);
    auto approved = co_await curl(gw->url("/v1/security/pairings/approve"),
                                  {"-X", "POST", "-H", bearer, "--data-binary",
                                   R"({"token":")" + pair_reply.substr(at + 8, 36) + R"("})"});
    EXPECT_EQ(approved.status, 200) << approved.body;

    // The three roads run side by side: each fails on the provider's first answer (no retry mends a 401).
    testsupport::RunResult exec;
    Reply run_doc;
    std::string weixin_text;
    // The lambdas outlive their coroutines: they are named here and the group is waited for below.
    auto exec_road = [&]() -> Task<void> {
      testsupport::RunOptions o;
      o.env["HOME"] = home.path();
      testsupport::clear_provider_keys(o.env);
      o.cwd = cwd.path();
      o.timeout_ms = 120000;
      exec = co_await platform::run_blocking([o] {
        return testsupport::run_tarnwick({"exec", "--model", "fake/m", "--prompt-file", "prompt.txt"}, o);
      });
    };
    auto agent_run_road = [&]() -> Task<void> {
      auto accepted =
          co_await curl(gw->url("/v1/agent"), {"-X", "POST", "-H", bearer, "--data-binary",
                                               R"({"message":"hi","model":"fake/m","run_id":"r1"})"});
      EXPECT_EQ(accepted.status, 202) << accepted.body;
      for (int i = 0; i < 1200; ++i) {
        run_doc = co_await curl(gw->url("/v1/runs/r1"), {"-H", bearer});
        if (run_doc.body.find("\"status\":\"failed\"") != std::string::npos) break;
        co_await platform::sleep_ms(100);
      }
    };
    auto weixin_road = [&]() -> Task<void> {
      auto posted = co_await post_weixin(2, "hello");
      EXPECT_EQ(posted.body, "success");
      // Read once the reply is there, as a loaded machine often has it: the reader must still take the
      // send after the pairing's, not the pairing's again.
      for (int i = 0; i < 6000 && sends_of(wx) < 2; ++i) co_await platform::sleep_ms(20);
      weixin_text = co_await next_send();
    };
    platform::TaskGroup group;
    group.spawn(exec_road());
    group.spawn(agent_run_road());
    group.spawn(weixin_road());
    co_await group.wait();
    co_await wx.stop();

    // exec: the summary is the last printed line and the record's error; the status is 1.
    EXPECT_EQ(exec.status, 1) << exec.out << exec.err;
    EXPECT_TRUE(exec.out.ends_with(std::string("\n") + kLine + "\n")) << exec.out;
    std::string record;
    std::istringstream log(testsupport::read_file(cwd.path() + "/logs.jsonl"));
    for (std::string line; std::getline(log, line);)
      if (line.find("\"msg\":\"ExecFailed\"") != std::string::npos) record = line;
    CO_ASSERT_TRUE(!record.empty());
    EXPECT_EQ(json::parse(record).at("error"), kLine) << record;

    // The agent run: failed, its message the summary.
    auto doc = json::parse(run_doc.body);
    EXPECT_EQ(doc.at("status"), "failed") << run_doc.body;
    EXPECT_EQ(doc.at("error").at("code"), "agent_failed");
    EXPECT_EQ(doc.at("error").at("message"), kLine) << run_doc.body;

    // The Weixin reply: its first line names the failure in one line, the model follows.
    EXPECT_EQ(first_line(weixin_text), std::string("Channel chat failed: ") + kLine) << weixin_text;
    EXPECT_NE(weixin_text.find("\nModel: "), std::string::npos) << weixin_text;

    for (const std::string& shown : {exec.out, run_doc.body, weixin_text}) {
      EXPECT_EQ(shown.find("HttpError"), std::string::npos) << shown;
      EXPECT_EQ(shown.find("invalid_request_error"), std::string::npos) << shown;
    }
  });
}

// Which failures `tarnwick exec` retries: a refusal no retry can mend (400, 401, 403, 404, 422, and an error
// inside the stream whose type says the request is invalid) ends the command on the first answer with the
// one-line summary; a 429, 500 or 503 is tried again, and the retry's answer ends the command well.
TEST(WrongKey, ExecFailsAtOnceOnARefusalAndRetriesWhatARetryCanMend) {
  const std::string invalid_stream =
      "data: {\"error\":{\"message\":\"Invalid schema for "
      "function\",\"type\":\"invalid_request_error\"}}\n\n";
  struct Case {
    const char* name;
    FakeReply first;
    bool retried;
    std::string line;  // the last printed line of a failure
  } cases[] = {
      {"400", FakeReply::text(400, R"({"error":{"message":"Bad request."}})"), false,
       "HTTP 400: Bad request."},
      {"401", FakeReply::text(401, R"({"error":{"message":"Incorrect API key provided: k."}})"), false,
       kLine},
      {"403", FakeReply::text(403, R"({"error":{"message":"Forbidden."}})"), false, "HTTP 403: Forbidden."},
      {"404", FakeReply::text(404, R"({"error":{"message":"No such model."}})"), false,
       "HTTP 404: No such model."},
      {"422", FakeReply::text(422, R"({"error":{"message":"Unprocessable."}})"), false,
       "HTTP 422: Unprocessable."},
      {"invalid request in the stream", FakeReply::sse({invalid_stream}), false,
       "HTTP 400: Invalid schema for function"},
      {"429", FakeReply::text(429, R"({"error":{"message":"Slow down."}})"), true, ""},
      {"500", FakeReply::text(500, R"({"error":{"message":"Oops."}})"), true, ""},
      {"503", FakeReply::text(503, R"({"error":{"message":"Busy."}})"), true, ""},
  };
  for (const auto& c : cases) {
    support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
      // The first answer is the case's; any later one is a plain reply.
      model.push(c.first);
      model.set_default(testsupport::text_reply("retried answer"));
      TempDir home, cwd;
      support::write_file(home.path() + "/.ostrane/products/tarnwick/providers.json",
                          testsupport::fake_providers_json(model.url() + "/v1", "k"));
      support::write_file(cwd.path() + "/prompt.txt", "hello");
      testsupport::RunOptions o;
      o.env["HOME"] = home.path();
      testsupport::clear_provider_keys(o.env);
      o.cwd = cwd.path();
      o.timeout_ms = 120000;
      auto r = co_await platform::run_blocking([o] {
        return testsupport::run_tarnwick({"exec", "--model", "fake/m", "--prompt-file", "prompt.txt"}, o);
      });
      if (c.retried) {
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(model.requests().size(), 2u) << c.name;
      } else {
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with(c.line) || r.out.find("\n" + c.line) != std::string::npos)
            << c.name << "\n"
            << r.out;
        EXPECT_EQ(model.requests().size(), 1u) << c.name;
      }
    });
  }
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
