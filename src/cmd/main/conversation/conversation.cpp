#include "cmd/main/conversation/conversation.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "cmd/main/main.hpp"
#include "conversation/conversation.hpp"
#include "conversation/manager.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/text/terminal.hpp"
#include "tarnwick/tarnwick.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/rand/rand.hpp"
#include "trelmont/uuid/generator.hpp"

namespace cmd::main::conversation {

namespace {

using argument::InvalidArgument;
namespace store = ::conversation;

// Conversations hold model and tool output: on a terminal its control characters are shown inert.
void print_line(const std::string& text) { platform::terminal::show_or_pass(stdout, text); }

std::string join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += separator;
    out += lines[i];
  }
  return out;
}

platform::Task<std::shared_ptr<store::Manager>> open_store() {
  auto source = std::make_shared<trelmont::uuid::ChaCha8Source>(trelmont::rand::chacha8());
  std::string home = trelmont::os::home();
  co_return co_await store::Manager::open(source, &trelmont::clock::epoch, std::move(home));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Ends the command for a conversation the store could not load, in one line naming it and saying why: no
// file, a file refused (no regular file, past the bound), or one that is not a readable conversation.
[[noreturn]] void refuse_unloaded(trelmont::uuid::Uuid id, const store::Manager::Loaded& loaded) {
  const std::string path = store::conversation_file(trelmont::os::home(), id);
  if (loaded.missing)
    throw CommandFailed("No conversation " + id.to_string() + ": there is no file " + path +
                        " (tarnwick conversations lists the saved ones)");
  const std::string reason = loaded.refusal   ? *loaded.refusal
                             : loaded.failure ? tarnwick::failure_line(loaded.failure)
                                              : "it is not a saved conversation";
  throw CommandFailed("Conversation " + id.to_string() + " could not be read from " + path + ": " + reason);
}

}  // namespace

platform::Task<void> show(argument::Args args) {
  constexpr std::string_view kUsage =
      "Usage: tarnwick conversation <id> [--output <file.md>]\n"
      "\n"
      "Shows a saved conversation (its ids: tarnwick conversations), or exports it as Markdown.\n"
      "\n"
      "Options:\n"
      "  --output <file.md>  Write the conversation to this Markdown file instead of showing it";
  auto checked = argument::check_options(args, "tarnwick conversation", kUsage, {{"--output", true}});
  if (checked.words.empty()) argument::refuse_missing("tarnwick conversation", "a conversation id");
  if (checked.words.size() > 1) argument::refuse_extra("tarnwick conversation", checked.words[1]);
  const bool with_output = args.size() == 3 && args[1] == "--output";
  if (args.size() != 1 && !with_output) throw InvalidArgument(join({args.begin(), args.end()}, " "));
  trelmont::uuid::Uuid id;
  try {
    id = trelmont::uuid::parse(args[0]);
  } catch (const trelmont::uuid::ParseError&) {
    throw InvalidArgument("Invalid conversation ID: '" + args[0] + "'");
  }
  // Only Markdown exports exist: refuse another extension before anything is opened, rather than writing
  // nothing and reporting success.
  if (with_output && !ends_with(args[2], ".md"))
    throw InvalidArgument("Cannot export conversation to '" + args[2] +
                          "': only Markdown files (ending in \".md\") can be written");
  auto manager = co_await open_store();
  // A conversation that cannot be shown is refused in one line, without the store's warning record.
  auto loaded = co_await manager->try_load(id);
  if (!loaded.conversation) refuse_unloaded(id, loaded);
  const auto& conversation = loaded.conversation;
  if (!with_output) {
    print_line(join(conversation->display(true), "\n"));
    co_return;
  }
  co_await trelmont::fsx::write_bytes_to_file(args[2], conversation->export_to_markdown(), 0644);
}

platform::Task<void> list() {
  auto manager = co_await open_store();
  std::vector<trelmont::uuid::Uuid> ids = co_await manager->list();
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto conversation = co_await manager->load(ids[k]);
    if (!conversation) continue;
    std::vector<std::string> lines = {std::to_string(k + 1) + ". " + ids[k].to_string()};
    for (const auto& line : conversation->display(false)) lines.push_back("    " + line);
    print_line(join(lines, "\n"));
  }
}

}  // namespace cmd::main::conversation
