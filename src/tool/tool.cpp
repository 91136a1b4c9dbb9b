#include "tool/tool.hpp"

#include <exception>

#include "platform/json/stream.hpp"
#include "transport/message.hpp"

namespace tool {

transport::ChatCompletionToolParam ToolDesc::to_openai() const {
  return transport::ChatCompletionToolParam{
      transport::FunctionDefinition{name, description, parameters, std::nullopt}};
}

ToolDesc tool_desc(std::string description, std::string name, platform::json::value parameters) {
  return ToolDesc{std::move(description), std::move(name), std::move(parameters)};
}

boost::json::value ToolFailure::to_json() const { return platform::json::array{"ToolFailure", message_}; }

Failure failure(std::string message, std::shared_ptr<const platform::Error> error) {
  if (!error) error = std::make_shared<const ToolFailure>(message);
  return Failure{std::move(error), std::move(message)};
}

namespace {

// An error that escaped a handler, kept by its text form.
class EscapedError : public platform::Error {
 public:
  explicit EscapedError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

std::string write_exact(const platform::json::value& v) {
  // Measured first, then written into a string of that size.
  std::size_t size = 0;
  {
    platform::json::TextStream measure(size, false);
    measure.value(v);
    measure.flush();
  }
  std::string text;
  text.reserve(size);
  platform::json::TextStream w([&text](std::string_view piece) { text.append(piece); }, false);
  w.value(v);
  w.flush();
  return text;
}

void rethrow_if_cancelled() {
  // Inside a catch block of the caller's, not an await.
  if (platform::is_cancellation(std::current_exception())) throw;
}

platform::Task<AgentResult> guard(std::function<platform::Task<AgentResult>()> body) {
  std::optional<AgentResult> result;
  auto escaped = co_await platform::failure_of(body(), result);
  if (!escaped) co_return std::move(*result);
  // The error keeps its text form (its JSON form is that text as a JSON string, as for every error).
  std::string text = platform::error_text(escaped);
  auto error = std::make_shared<const EscapedError>(text);
  co_return AgentResult(failure(text, std::move(error)));
}

}  // namespace tool
