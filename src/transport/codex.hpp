#pragma once
// The Codex Responses transport's pieces: the event reader of the streamed reply and the conversion of its
// result into a ChatCompletion.

#include <optional>
#include <string>
#include <vector>

#include "transport/chunk_reader.hpp"
#include "transport/completion.hpp"
#include "transport/http.hpp"
#include "transport/responses/responses.hpp"

namespace transport {

struct ResponseStreamEvent {
  enum class Kind { TextDelta, OutputItemDone, Completed, Failed };
  Kind kind = Kind::Completed;
  std::string text;  // TextDelta text, Failed message (with the error's type when it has one)
  std::optional<responses::ResponseItem> item;
  std::optional<int> status;  // Failed: the HTTP status the error carries, if any
};

// Interprets one line of the stream: an event, or nothing for a line that is skipped; bytes that are not
// UTF-8 raise platform::utf::Utf8Error.
std::optional<ResponseStreamEvent> parse_response_stream_line(std::string_view line);

class ResponseStreamEventReader {
 public:
  explicit ResponseStreamEventReader(HttpReply& body) : body_(body) {}
  platform::Task<std::optional<ResponseStreamEvent>> read();

 private:
  HttpReply& body_;
};

struct CodexStreamResult {
  std::vector<std::string> text_deltas;
  std::vector<responses::ResponseItem> items;
};

std::string response_stream_error_message(const platform::json::value& event);
ChatCompletion codex_stream_result_to_chat_completion(const std::string& model_name,
                                                      const CodexStreamResult& result);
HeaderList codex_request_headers(const std::string& access_token);
// Posts the request (stream forced true) to "/backend-api/codex/responses" on `origin` and reads the events;
// a body that ends before response.completed (or "[DONE]") fails the attempt.
platform::Task<CodexStreamResult> do_codex_stream_request(const Connector& connector,
                                                          const std::string& origin,
                                                          const std::string& access_token,
                                                          const responses::ResponsesRequest& request,
                                                          const TextDeltaCallback& on_delta);

}  // namespace transport
