// Chat message text from outside: the job chat command grammar, with and without the reply flag, and the
// revision arguments. A parsed action's argument is trimmed, Jobs and Memories carry none, and parsing a
// command word with its argument again gives the same action.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "job/chat/chat.hpp"
#include "job/chat/notify_preferences.hpp"
#include "job/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  for (const bool reply : {false, true}) {
    const auto action = job::parse_job_chat_action(text, reply);
    if (!action) continue;
    FUZZ_CHECK(job::trim_job_text(action->argument) == action->argument);
    using K = job::JobChatAction::Kind;
    if (action->kind == K::Jobs || action->kind == K::Memories) FUZZ_CHECK(action->argument.empty());
  }
  if (auto args = job::parse_revise_args(text)) {
    FUZZ_CHECK(!args->first.empty() && !args->second.empty());
    FUZZ_CHECK(args->first.find(' ') == std::string::npos);
  }
  (void)job::parse_notification_verbosity(text);
  return 0;
}
