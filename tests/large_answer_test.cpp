// A model's large answer through the built `tarnwick exec`, from a loopback provider that makes its answer as
// it sends it (one piece held at a time), on each road an answer takes: an event stream of 1 MiB lines or one
// JSON body, in the Chat Completions and in the Anthropic Messages format. An answer of 40 MiB is kept in its
// conversation once and `tarnwick conversation` reads it back; an answer past the bound on answers is refused
// once, saying it was the model server's answer, in bounded memory; a conversation whose record would pass
// the bound it is read back within is not written, exec says so and ends non-zero, and so does the
// conversation command after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "support/chat_stream.hpp"
#include "support/fake_http.hpp"
#include "support/pace.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"
#include "transport/errors.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace large_answer_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testsupport::RawServer;

constexpr std::size_t kMiB = std::size_t{1} << 20;

enum class Road { ChatStream, ChatJson, AnthropicStream, AnthropicJson };

struct Provider {
  Road road;
  const char* name;
};

const Provider kProviders[] = {{Road::ChatStream, "a Chat Completions stream"},
                               {Road::ChatJson, "one Chat Completions JSON body"},
                               {Road::AnthropicStream, "an Anthropic Messages stream"},
                               {Road::AnthropicJson, "one Anthropic Messages JSON body"}};

// Piece `k` of an answer: `bytes` of one letter or digit, each in turn, so the answer read back shows its
// order and each of its first 62 pieces is found where it is kept.
std::string piece(std::size_t k, std::size_t bytes) {
  constexpr std::string_view kSigns = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return std::string(bytes, kSigns[k % kSigns.size()]);
}

std::string answer_text(std::size_t total, std::size_t line) {
  std::string out;
  for (std::size_t k = 0; out.size() < total; ++k) out += piece(k, std::min(line, total - out.size()));
  return out;
}

// An answer on the wire: what comes before its pieces, one piece as sent, and what ends it. No length is
// announced: the body ends when the provider closes, so a bound is met by reading, not by a header.
struct Wire {
  std::string head;
  std::string (*carry)(const std::string& text);  // one piece as sent
  std::string tail;
};

std::string sse_event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

Wire wire_of(Road road) {
  const std::string stream =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  switch (road) {
    case Road::ChatStream:
      return {
          stream,
          [](const std::string& text) { return testsupport::chat_chunk(json::object{{"content", text}}); },
          testsupport::chat_chunk(json::object(), "stop") + "data: [DONE]\n\n"};
    case Road::ChatJson:
      return {whole +
                  R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                  R"("message":{"role":"assistant","content":")",
              [](const std::string& text) { return text; }, R"("},"finish_reason":"stop"}]})"};
    case Road::AnthropicStream:
      return {
          stream +
              sse_event("message_start",
                        R"({"type":"message_start","message":{"id":"msg_1","type":"message",)"
                        R"("role":"assistant","model":"m","content":[],"usage":{"input_tokens":1,)"
                        R"("output_tokens":1}}})") +
              sse_event(
                  "content_block_start",
                  R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
          [](const std::string& text) {
            return sse_event(
                "content_block_delta",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text +
                    R"("}})");
          },
          sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
              sse_event("message_delta",
                        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                        R"("usage":{"output_tokens":2}})") +
              sse_event("message_stop", R"({"type":"message_stop"})")};
    case Road::AnthropicJson:
      return {
          whole +
              R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":")",
          [](const std::string& text) { return text; },
          R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})"};
  }
  return {};
}

// The provider's answer to each request: `total` bytes of content in pieces of `line` bytes, each made as it
// is sent, until the client goes away.
RawServer::Answer answering(Road road, std::size_t total, std::size_t line) {
  return [road, total, line](const std::string& first, int fd) {
    std::string pending = first;
    if (!RawServer::read_request(fd, pending, testsupport::kLoadedMachineBoundMs)) return;
    const Wire wire = wire_of(road);
    if (!RawServer::write_all(fd, wire.head)) return;
    for (std::size_t sent = 0, k = 0; sent < total; sent += line, ++k)
      if (!RawServer::write_all(fd, wire.carry(piece(k, std::min(line, total - sent))))) return;
    RawServer::write_all(fd, wire.tail);
  };
}

class LargeAnswers : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::TempDir work;

  // providers.json naming the provider "fake" at `url`, speaking the road's format.
  void configure(Road road, const std::string& url) const {
    const bool anthropic = road == Road::AnthropicStream || road == Road::AnthropicJson;
    const std::string dir = home.path() + "/.ostrane/products/tarnwick";
    fs::create_directories(dir);
    testsupport::write_file(
        dir + "/providers.json",
        anthropic ? R"({"providers":{"fake":{"baseUrl":")" + url +
                        R"(","apiKey":"sk-test","api":"anthropic-messages","models":[{"id":"m"}]}}})"
                  : testsupport::fake_providers_json(url + "/v1"));
  }

  std::string conversations() const { return home.path() + "/.ostrane/products/tarnwick/conversations"; }

  std::vector<std::string> conversation_ids() const {
    std::vector<std::string> out;
    if (!fs::exists(conversations())) return out;
    for (const auto& e : fs::directory_iterator(conversations())) out.push_back(e.path().stem().string());
    return out;
  }

  // `tarnwick exec` of `prompt_file` under a small parent that writes its peak resident memory (KiB).
  struct Measured {
    testsupport::RunResult run;
    long peak_kib = 0;
  };
  Measured exec(const std::string& prompt_file) {
    fs::remove(work.file("logs.jsonl"));
    const std::vector<std::string> argv{testsupport::test_program("peak_rss"),
                                        work.file("peak.txt"),
                                        testsupport::tarnwick_bin(),
                                        "exec",
                                        "--model",
                                        "fake/m",
                                        "--prompt-file",
                                        prompt_file};
    Measured m;
    m.run = testsupport::run(argv, testsupport::home_options(home.path(), work.path()));
    if (fs::exists(work.file("peak.txt")))
      m.peak_kib = std::stol(testsupport::read_file(work.file("peak.txt")));
    return m;
  }

  testsupport::RunResult show(const std::string& id) {
    return testsupport::run_tarnwick({"conversation", id},
                                     testsupport::home_options(home.path(), work.path()));
  }
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A 40 MiB answer, whole or as forty lines, is kept once (its streamed pieces are not kept beside it), so its
// record stays within the bound it is read back within and `tarnwick conversation` shows it.
TEST_F(LargeAnswers, AFortyMebibyteAnswerIsKeptOnceAndReadBack) {
  constexpr std::size_t kAnswer = 40 * kMiB;
  const std::string answer = answer_text(kAnswer, kMiB);
  testsupport::write_file(work.file("prompt.txt"), "Write a long answer");
  for (const Provider& p : kProviders) {
    SCOPED_TRACE(p.name);
    fs::remove_all(conversations());
    RawServer provider(answering(p.road, kAnswer, kMiB));
    configure(p.road, provider.url());
    const Measured m = exec("prompt.txt");
    EXPECT_EQ(m.run.status, 0) << m.run.out << m.run.err;
    const auto ids = conversation_ids();
    ASSERT_EQ(ids.size(), 1U);
    const std::string record = testsupport::read_file(conversations() + "/" + ids[0] + ".json");
    EXPECT_LE(record.size(), trelmont::fsx::bounds::kConversationFileBytes);
    EXPECT_EQ(count(record, piece(0, kMiB)), 1U) << "the answer's first piece is kept once";

    const auto shown = show(ids[0]);
    EXPECT_EQ(shown.status, 0) << shown.out.substr(0, 500) << shown.err;
    EXPECT_NE(shown.out.find("\n  " + answer + "\n"), std::string::npos) << shown.out.substr(0, 500);
  }
}

// An answer of 200 MiB (in 1 MiB lines, or one body) is refused once it passes the bound on answers: one
// request, one line naming the model server's answer, a non-zero status, and a peak well under the answer.
// What exec holds at the refusal is what the bound lets in, twice (the pieces streamed so far and the answer
// built from them), beside the program and the line in hand.
TEST_F(LargeAnswers, AnAnswerPastTheBoundIsRefusedOnceInBoundedMemory) {
  constexpr std::size_t kAnswer = 200 * kMiB;
  constexpr long kPeakBoundKib = static_cast<long>((2 * transport::kAnswerBytes + 64 * kMiB) / 1024);
  testsupport::write_file(work.file("prompt.txt"), "Write a longer answer");
  for (const Provider& p : kProviders) {
    SCOPED_TRACE(p.name);
    RawServer provider(answering(p.road, kAnswer, kMiB));
    configure(p.road, provider.url());
    const Measured m = exec("prompt.txt");
    EXPECT_NE(m.run.status, 0) << m.run.out << m.run.err;
    const std::string said = m.run.out + m.run.err;
    const std::string refusal =
        "Refused the answer of the model server 127.0.0.1:" + std::to_string(provider.port()) +
        ": it is larger than " + std::to_string(transport::kAnswerBytes) +
        " bytes (48 MiB), the most of one answer that can be kept in a conversation\n";
    EXPECT_EQ(count(said, refusal), 1U) << said;
    EXPECT_EQ(said.find("trying again"), std::string::npos) << said;
    EXPECT_EQ(provider.accepted(), 1);
    RecordProperty(std::string("peak_rss_kib ") + p.name, std::to_string(m.peak_kib));
    if (!testsupport::kAddressSanitizer)
      EXPECT_LT(m.peak_kib, kPeakBoundKib) << "peak of tarnwick exec in KiB";
  }
}

// Each within its bound, a prompt of 15 MiB of quotes (each kept as \" in the record) and an answer of 40 MiB
// make a record past the bound a conversation is read back within: it is not written, exec says so naming
// the conversation and ends non-zero, and `tarnwick conversation` of that id ends non-zero too.
TEST_F(LargeAnswers, ARecordPastTheReadBoundIsNotWrittenAndBothCommandsSaySo) {
  constexpr std::size_t kAnswer = 40 * kMiB;
  testsupport::write_file(work.file("quotes.txt"), std::string(15 * kMiB, '"'));
  RawServer provider(answering(Road::ChatStream, kAnswer, kMiB));
  configure(Road::ChatStream, provider.url());
  const Measured m = exec("quotes.txt");
  EXPECT_NE(m.run.status, 0) << m.run.out << m.run.err;
  EXPECT_TRUE(conversation_ids().empty());
  const std::string said = m.run.out + m.run.err;
  const std::string head = "Conversation ";
  const std::string words = " was not saved: its file would hold more than " +
                            std::to_string(trelmont::fsx::bounds::kConversationFileBytes) +
                            " bytes, the most a conversation is read back from, so nothing was written to '";
  const auto at = said.find(words);
  ASSERT_NE(at, std::string::npos) << said;
  ASSERT_GE(at, head.size() + 36);
  const std::string id = said.substr(at - 36, 36);
  EXPECT_EQ(said.substr(at - 36 - head.size(), head.size()), head) << said;
  EXPECT_EQ(said.substr(at + words.size(), conversations().size() + id.size() + 8),
            conversations() + "/" + id + ".json'\n")
      << said;

  const auto shown = show(id);
  EXPECT_NE(shown.status, 0) << shown.out << shown.err;
  EXPECT_EQ(shown.out.rfind("No conversation " + id + ": there is no file ", 0), 0U) << shown.out;
}

}  // namespace
}  // namespace large_answer_e2e
