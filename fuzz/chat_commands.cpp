// Chat message text from outside as the chat commands read it: the "/resume" reply and its resume input,
// the note of "/remember" and the job intake of a chat request. Every text gives a resume input and an
// intake that write as JSON, a note whose title starts its content and stays within 48 UTF-16 code units,
// and a resume text no longer than the message.

#include "gateway/server/chat/chat_commands.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text_of(data, size));
  if (!platform::utf::is_valid(text)) return 0;  // channels hand over UTF-8 only
  channel::Message message;
  message.id = "m";
  message.chat_id = "c";
  message.text = text;
  message.thread_id = "t";

  const bool resume = gateway::server::is_slash_resume_reply(message);
  const auto resume_text = gateway::server::slash_resume_text(message);
  FUZZ_CHECK(resume_text.size() <= text.size());
  FUZZ_CHECK(!resume || resume_text.size() + 7 <= text.size());
  auto copy = message;
  copy.text = resume_text;
  const auto input = gateway::server::message_resume_input(copy);
  FUZZ_CHECK(platform::json::parse(platform::json::write(input)) == input);

  const auto note = gateway::server::chat_memory_write_request("weixin", "a", message, text, "/w");
  FUZZ_CHECK(note.title && note.content.starts_with(*note.title));
  FUZZ_CHECK(platform::utf::utf16_length(*note.title) <= gateway::server::kChatNoteTitleUnits);
  FUZZ_CHECK(platform::utf::is_valid(*note.title));

  const auto intake = gateway::server::plan_job_input("weixin", "a", message, text, {});
  FUZZ_CHECK(platform::json::parse(platform::json::write(intake)) == intake);
  return 0;
}
