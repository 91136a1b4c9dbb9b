#include "transport/chunk_reader.hpp"

#include "platform/text/utf.hpp"
#include "transport/errors.hpp"
#include "transport/stream_error.hpp"

namespace transport {

namespace json = platform::json;

std::optional<ChatCompletionChunk> parse_chunk_line(std::string_view line, bool& is_data) {
  constexpr std::string_view kPrefix = "data: ";
  // The body is text: bytes that are not UTF-8 fail the read on any line, also one that would be skipped.
  if (!platform::utf::is_valid(line)) platform::utf::decode_strict(line);  // raises Utf8Error
  is_data = line.substr(0, kPrefix.size()) == kPrefix;
  if (!is_data) return std::nullopt;
  std::string_view payload = line.substr(kPrefix.size());
  if (trim_blank(payload) == "[DONE]") return std::nullopt;
  std::optional<ChatCompletionChunk> chunk;
  json::parse_scratch(payload, [&](const json::value& v) {
    // A failure after the stream began comes as an error object in place of a chunk: the provider's error.
    if (auto error = chat_stream_error(v)) error->raise();
    chunk = ChatCompletionChunk::from_json(v);
  });
  return chunk;
}

platform::Task<std::optional<ChatCompletionChunk>> ChunkReader::read() {
  for (;;) {
    auto line = co_await body_.read_line();
    if (!line) co_return std::nullopt;
    bool is_data = false;
    // A large line (a tool call's arguments sent whole) is checked and parsed on a worker: both grow with it.
    constexpr std::size_t kParsedOffLoopBytes = std::size_t{64} << 10;
    std::optional<ChatCompletionChunk> chunk;
    if (line->size() >= kParsedOffLoopBytes)
      chunk = co_await platform::run_blocking([&] { return parse_chunk_line(*line, is_data); });
    else
      chunk = parse_chunk_line(*line, is_data);
    if (!is_data) continue;
    if (!chunk) {
      done_ = true;  // "[DONE]"
    } else {
      for (const auto& choice : chunk->choices) finished_ = finished_ || choice.finish_reason.has_value();
    }
    co_return chunk;
  }
}

void ChunkReader::require_complete() const {
  if (!complete()) throw platform::Failure("Model stream ended before [DONE] or a finish reason");
}

void emit_text_deltas_from_chunk(const ChatCompletionChunk& chunk, const TextDeltaCallback& on_delta) {
  for (const auto& choice : chunk.choices) {
    const auto& content = choice.delta.content;
    if (content && has_non_blank(*content)) on_delta(*content);
  }
}

}  // namespace transport
