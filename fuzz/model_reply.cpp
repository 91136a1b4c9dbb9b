// The model transports' reply readers, on a reply body that arrives in pieces (the second byte sets the piece
// size; the first picks the reader): streamed Chat Completions chunks, Responses events, Anthropic Messages
// events, whole Chat Completions and Anthropic replies, and error bodies. A reader either gives its values
// or raises the errors it documents (UTF-8, JSON syntax, decoding, a provider's error as HttpError); a whole
// completion written as JSON reads back the same; an error summary stays within its bound.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"
#include "reply.hpp"
#include "transport/anthropic.hpp"
#include "transport/chunk_reader.hpp"
#include "transport/codex.hpp"
#include "transport/completion.hpp"
#include "transport/errors.hpp"
#include "transport/transport_common.hpp"

namespace json = platform::json;

namespace {

template <class Record>
void check_round_trip(const Record& record) {
  std::string first = json::write(record.to_json());
  FUZZ_CHECK(json::write(Record::from_json(json::parse(first)).to_json()) == first);
}

void chat_chunks(std::string_view bytes, std::size_t piece) {
  platform::block_on([](std::string_view bytes, std::size_t piece) -> platform::Task<void> {
    fuzz::PieceReply reply(bytes, piece);
    transport::ChunkReader reader(reply);
    while (auto chunk = co_await reader.read()) {
      check_round_trip(*chunk);
      transport::emit_text_deltas_from_chunk(
          *chunk, [](std::string_view delta) { FUZZ_CHECK(transport::has_non_blank(delta)); });
    }
    if (!reader.complete()) {
      try {
        reader.require_complete();
        FUZZ_CHECK(false);
      } catch (const transport::HttpError&) {
      } catch (const platform::Error&) {
      }
    }
  }(bytes, piece));
}

void responses_events(std::string_view bytes, std::size_t piece) {
  platform::block_on([](std::string_view bytes, std::size_t piece) -> platform::Task<void> {
    fuzz::PieceReply reply(bytes, piece);
    transport::ResponseStreamEventReader reader(reply);
    transport::CodexStreamResult result;
    while (auto event = co_await reader.read()) {
      if (event->kind == transport::ResponseStreamEvent::Kind::TextDelta)
        result.text_deltas.push_back(event->text);
      if (event->item) result.items.push_back(*event->item);
    }
    (void)transport::codex_stream_result_to_chat_completion("m", result);
  }(bytes, piece));
}

void anthropic_events(std::string_view bytes, std::size_t piece) {
  platform::block_on([](std::string_view bytes, std::size_t piece) -> platform::Task<void> {
    fuzz::PieceReply reply(bytes, piece);
    transport::AnthropicStreamTranslator translator;
    while (auto line = co_await reply.read_line()) {
      std::string_view text = *line;
      if (!text.starts_with("data:")) continue;
      text.remove_prefix(5);
      for (const auto& chunk : translator.on_event(json::parse(platform::utf::decode_strict(text))))
        check_round_trip(chunk);
    }
  }(bytes, piece));
}

void whole_replies(std::string_view bytes) {
  json::value v = json::parse(platform::utf::decode_strict(bytes));
  try {
    check_round_trip(transport::ChatCompletion::from_json(v));
  } catch (const json::DecodeError&) {
  }
  check_round_trip(
      transport::anthropic_response_to_chat_completion(transport::AnthropicResponse::from_json(v)));
}

// A refused request: the body read as the transports read it, then summarised for the user.
void error_body(std::string_view bytes, std::size_t piece, int status) {
  std::string body =
      platform::block_on([](std::string_view bytes, std::size_t piece) -> platform::Task<std::string> {
        fuzz::PieceReply reply(bytes, piece, 400);
        co_return co_await transport::read_text(reply);
      }(bytes, piece));
  std::string summary = transport::error_summary(transport::HttpError(status, body));
  FUZZ_CHECK(summary.starts_with("HTTP " + std::to_string(status)));
  FUZZ_CHECK(platform::utf::utf16_length(summary) <= 10 + 500 + 3);  // "HTTP nnn: ", the cut body, "..."
  try {
    (void)transport::response_stream_error_message(json::parse(body));
  } catch (const json::ParseError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view bytes = fuzz::text_of(data + 2, size - 2);
  std::size_t piece = 1 + data[1] % 32;
  try {
    switch (data[0] % 5) {
      case 0:
        chat_chunks(bytes, piece);
        break;
      case 1:
        responses_events(bytes, piece);
        break;
      case 2:
        anthropic_events(bytes, piece);
        break;
      case 3:
        whole_replies(bytes);
        break;
      default:
        error_body(bytes, piece, 400 + data[1]);
        break;
    }
  } catch (const platform::utf::Utf8Error&) {
  } catch (const json::ParseError&) {
  } catch (const json::DecodeError&) {
  } catch (const transport::HttpError&) {
  }
  return 0;
}
