/*
 * Builds what the planner model gets to see: the system and user messages, and the tools with
 * their JSON schemas. Searches for fixed words in the lower-cased request decide whether the
 * language primer is added and how many tools are offered, from the full list down to `finish`
 * alone. The functions keep no state, so the same command gives the same prompt and tools in the
 * first step and in later ones.
 */
#include "scrivel/planning/planner_prompt.hpp"

#include <array>

#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/runtime/turn_plan.hpp"
#include "scrivel/tools/events.hpp"

namespace scrivel {

namespace json = platform::json;
using transport::ChatCompletionToolParam;

namespace {

// The limit of two inspecting calls is also stated in the planner's recovery message, which is
// sent once two steps have passed without a mutation; the two texts have to agree when one is
// changed.
constexpr std::string_view kSystemPrompt =
    "You are Tarnwick's Scrivel planner. Choose bounded Scrivel tool batches to satisfy the user's request "
    "inside the selected Pagrel only. Prefer semantic DidaRor discovery with roza_ide before broad source "
    "reads, and prefer roza_cmd/roza_check over raw shell for DidaRor validation. Use "
    "write/edit/read/shell/roza_ide/roza_cmd/roza_check/finish. Never use paths outside the Pagrel root. For "
    "an implementation request, spend at most two tool calls inspecting before making the first write/edit; "
    "prefer one multi-file patch over serial exploration, and do not initialize a nested repository or "
    "generic project scaffold unless explicitly requested. Respect explicit user constraints as hard "
    "boundaries. When an active capability resolution is supplied, use only selected_capability as the "
    "active version; shadow_capability is observation-only, and an unavailable assignment must never be "
    "invented or treated as active. Call `finish` only when the task is complete; otherwise use tools and "
    "wait "
    "for tool results before deciding the next batch.";

// Begins with a line break because it is appended straight after the last line of the prompt. It
// costs tokens in each request that has it, and is left out when the request names none of
// kLanguageWords.
constexpr std::string_view kPrimer =
    "\nDidaRor baseline: `roza.mod` uses current assignments such as `name = \"org/module\"`; module "
    "dependencies use an exact block such as `import { \"didarorlang/x@0.4.46\", }`. Package imports and "
    "`supported_targets = \"native\"` belong in `roza.pkg`, not `roza.mod`. `Json` is a built-in type (do "
    "not "
    "alias `@json.Json`), while parsing is `@json.parse(text)` in a raising/try context without legacy bang "
    "syntax. Current entry-point syntax is `fn main { ... }`. A simple native sync CLI can import "
    "`didarorlang/core/env`, `didarorlang/x/fs` as `@fsx` (for `read_file_to_string`), and "
    "`didarorlang/x/sys` (for `exit`) in `roza.pkg`, then use `@env.args()`. Use compiler diagnostics and "
    "Scrivel's roza tools; do not inspect SDK files outside the Pagrel.";

constexpr std::string_view kClosing =
    "\n\nChoose the smallest useful tool batch. Use finish immediately when no code or tool work is needed. "
    "Keep all paths relative to the selected Pagrel.";

// Words are found as substrings, so "implement" also covers "implementation". The trailing blank
// in "edit " keeps "editor" from matching, but it also means that the word must be followed by a
// blank.
constexpr std::array<std::string_view, 8> kCodingWords = {"implement", "fix ",   "debug",   "refactor",
                                                          "edit ",     "write ", "create ", "build "};
// Tested after the other coding checks. These also match inside longer words, so "app" covers
// "apps".
constexpr std::array<std::string_view, 4> kLateCodingWords = {"script", "tool", "app", "site"};
constexpr std::array<std::string_view, 8> kExplanationWords = {
    "summarize", "summarise", "explain", "analyze", "analyse", "review", "compare", "evaluate"};
// Compared with lower-cased text, so new entries must be in lower case; ".drr" lets a bare file
// name trigger the primer.
constexpr std::array<std::string_view, 4> kLanguageWords = {"didaror", "roza check", "roza test", ".drr"};
// Compared with the end of a word as the user wrote it, so the match depends on case: "notes.md"
// counts and "NOTES.MD" does not.
constexpr std::array<std::string_view, 12> kFileExtensions = {
    ".md", ".txt", ".drr", ".json", ".html", ".css", ".js", ".ts", ".sh", ".toml", ".yaml", ".yml"};
// Stripped from both ends of a word, so a path is still found in quotes, in brackets or at the end
// of a sentence.
constexpr std::string_view kTrimmed = "`'\".,:;()[]{}";

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto word : words)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

// Returns a view into `text`, which must outlive it; text made up entirely of `chars` gives an
// empty view.
std::string_view trim(std::string_view text, std::string_view chars) {
  auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

// A property schema: {"type": type} and, when given, one more member.
json::object property(std::string_view type) { return json::object{{"type", type}}; }
json::object property(std::string_view type, std::string_view key, json::value extra) {
  json::object out{{"type", type}};
  out[key] = std::move(extra);
  return out;
}

// With `has_required` false the "required" member is left out altogether instead of being an empty
// array. Additional properties are refused in each schema, so a new tool argument has to be listed
// before a model may send it.
json::object schema(json::object properties, std::initializer_list<std::string_view> required,
                    bool has_required = true) {
  json::object out;
  out["type"] = "object";
  out["properties"] = std::move(properties);
  if (has_required) {
    json::array names;
    for (auto name : required) names.emplace_back(name);
    out["required"] = std::move(names);
  }
  out["additionalProperties"] = false;
  return out;
}

json::value strings(std::initializer_list<std::string_view> items) {
  json::array out;
  for (auto item : items) out.emplace_back(item);
  return out;
}

bool web_search(const json::value& command) { return command_web_search(command); }

}  // namespace

// Changes ASCII letters only; the bytes of UTF-8 characters pass through untouched and the length
// stays the same, whatever the locale.
std::string scrivel_ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view runtime_turn_model_system_prompt() { return kSystemPrompt; }

// These two messages open each model transcript; later steps append to them and do not build them
// again.
json::array runtime_turn_model_initial_messages(const json::value& command) {
  return json::array{json::object{{"role", "system"}, {"content", kSystemPrompt}},
                     json::object{{"role", "user"}, {"content", runtime_turn_model_prompt(command)}}};
}

std::string runtime_turn_model_prompt(const json::value& command) {
  std::string out = "Action: " + scrivel_command_kind(command) + "\n";
  // trim gives a view, which is copied into a string within the same expression, before a
  // temporary that it points into could be gone.
  out += "User request: " + std::string(trim(runtime_turn_prompt_text(command), "\t\n\r ")) + "\n";
  auto context = scrivel_json_string(command, "context_path", "");
  out += context.empty() ? std::string("No file is preselected.") : "Selected context: `" + context + "`.";
  out += std::string("\nWeb search allowed: ") + (web_search(command) ? "true" : "false") + ".";
  // Steering and capability lines appear only when they have content, so the model is not shown
  // empty sections. A capability without a scope_id counts as absent, even if other members are
  // set.
  auto steering = json_array_items(command, "deferred_steering");
  if (!steering.empty()) out += "\nDeferred steering: " + json::write(steering);
  auto capability = json_object_field_or_empty(command, "active_capability");
  if (!scrivel_json_string(capability, "scope_id", "").empty())
    out += "\nGoverned active capability resolution: " + json::write(capability);
  // The grounding is either empty or begins with its own line break, so it can be appended without
  // a test.
  out += runtime_turn_language_grounding(command);
  out += kClosing;
  return out;
}

std::string runtime_turn_language_grounding(const json::value& command) {
  auto lowered = scrivel_ascii_lower(runtime_turn_prompt_text(command));
  return contains_any(lowered, kLanguageWords) ? std::string(kPrimer) : std::string();
}

ChatCompletionToolParam runtime_turn_model_tool(std::string name, std::string description,
                                                json::value parameters) {
  return ChatCompletionToolParam{
      transport::FunctionDefinition{std::move(name), std::move(description), std::move(parameters), true}};
}

// The order matters: `read` must stay first and `finish` last, because
// runtime_turn_model_tools_for_command picks them by position. New tools belong between the two.
std::vector<ChatCompletionToolParam> runtime_turn_model_tools() {
  // Builds a fresh schema at each use, since each property object takes ownership of its value.
  auto array_of_strings = [] { return property("array", "items", json::object{{"type", "string"}}); };
  std::vector<ChatCompletionToolParam> tools;
  tools.push_back(runtime_turn_model_tool(
      "read", "Read a file inside the selected Pagrel.",
      schema({{"path", property("string")}, {"max_output_chars", property("integer")}}, {"path"})));
  tools.push_back(runtime_turn_model_tool(
      "write", "Write a complete file inside the selected Pagrel.",
      schema({{"path", property("string")}, {"content", property("string")}}, {"path", "content"})));
  tools.push_back(runtime_turn_model_tool("edit", "Replace text in an existing Pagrel file.",
                                          schema({{"path", property("string")},
                                                  {"old_string", property("string")},
                                                  {"new_string", property("string")},
                                                  {"replace_all", property("boolean")}},
                                                 {"path", "old_string", "new_string"})));
  tools.push_back(runtime_turn_model_tool("shell", "Run a bounded shell command inside the selected Pagrel.",
                                          schema({{"cmd", property("string")},
                                                  {"cwd", property("string")},
                                                  {"timeout_ms", property("integer")},
                                                  {"max_output_chars", property("integer")}},
                                                 {"cmd"})));
  // Only "action" is required; the enum holds the model to the five listed actions, while the
  // other arguments are optional in the schema for all of them.
  tools.push_back(runtime_turn_model_tool(
      "roza_ide", "Run read-only DidaRor semantic navigation inside the selected Pagrel.",
      schema({{"action", property("string", "enum",
                                  strings({"doc", "outline", "peek_def", "hover", "find_references"}))},
              {"query", property("string")},
              {"path", property("string")},
              {"loc", property("string")},
              {"target", property("string")},
              {"no_check", property("boolean")},
              {"max_output_chars", property("integer")}},
             {"action"})));
  // The description of "expected_exit_code" tells the model that a command may be meant to fail,
  // for example when a CLI is tested with bad input and should exit with 1.
  tools.push_back(runtime_turn_model_tool(
      "roza_cmd", "Run a structured DidaRor command inside the selected Pagrel.",
      schema(
          {{"command", property("string", "enum", strings({"check", "test", "run", "info", "fmt", "build"}))},
           {"cwd", property("string")},
           {"target", property("string")},
           {"arg", property("string")},
           {"args", array_of_strings()},
           {"path", property("string")},
           {"paths", array_of_strings()},
           {"program_args", array_of_strings()},
           {"expected_exit_code",
            property("integer", "description",
                     "Expected process exit code; use 1 for intentional negative-path CLI validation.")},
           {"test_update_kind", property("string")},
           {"test_update_reason", property("string")},
           {"timeout_ms", property("integer")},
           {"max_output_chars", property("integer")}},
          {"command"})));
  // This tool has no mandatory argument, hence the false that drops "required"; the model may call
  // it with an empty object.
  tools.push_back(runtime_turn_model_tool(
      "roza_check", "Run roza check inside the selected Pagrel.",
      schema(
          {{"cwd", property("string", "description",
                            "Pagrel-relative directory containing roza.mod; use this for nested modules.")},
           {"target",
            property("string", "enum", strings({"wasm", "wasm-gc", "js", "native", "llvm", "all"}))},
           {"timeout_ms", property("integer")},
           {"max_output_chars", property("integer")}},
          {}, false)));
  tools.push_back(runtime_turn_model_tool("finish", "Finish the turn with a concise operator-facing summary.",
                                          schema({{"answer", property("string")}}, {"answer"})));
  return tools;
}

// Offers the fewest tools that fit the request. A coding request gets the full list; "explain
// docs/guide.md", if not taken as coding, gets `read` and `finish`; a request with no path or no
// explaining word gets `finish` alone.
std::vector<ChatCompletionToolParam> runtime_turn_model_tools_for_command(const json::value& command) {
  auto text = runtime_turn_prompt_text(command);
  // Both forms are needed: the word tables expect lower case, while the path search works on the
  // text as written.
  auto lowered = scrivel_ascii_lower(text);
  auto all = runtime_turn_model_tools();
  if (runtime_turn_model_needs_coding_tools(command, lowered)) return all;
  if (!runtime_turn_prompt_path(text).empty() && runtime_turn_read_needs_model(lowered))
    return {all.front(), all.back()};
  return {all.back()};
}

// `lowered` must already be in lower case, as the tables are. One match is enough, so the order of
// the tests affects the cost but not the result; a command of kind "package" needs no matching
// word at all.
bool runtime_turn_model_needs_coding_tools(const json::value& command, std::string_view lowered) {
  if (scrivel_command_kind(command) == "package") return true;
  if (contains_any(lowered, kCodingWords)) return true;
  if (runtime_turn_requests_tests(lowered)) return true;
  if (runtime_turn_request_has_word(lowered, "code")) return true;
  return contains_any(lowered, kLateCodingWords);
}

// Returns the first word that looks like a file path, or an empty string. For "read (docs/a.md),
// please" the word "read" is rejected, then "(docs/a.md)," is trimmed to "docs/a.md" and returned.
std::string runtime_turn_prompt_path(std::string_view text) {
  std::string spaced(text);
  for (auto& c : spaced)
    if (c == '\n' || c == '\t') c = ' ';
  std::string_view rest(spaced);
  for (;;) {
    auto end = rest.find(' ');
    // Two blanks in a row give an empty word here, which the path test rejects, so they need no
    // special case.
    auto word = trim(rest.substr(0, end), kTrimmed);
    // The word is a view into the local copy, so it has to be returned as a string of its own.
    if (runtime_turn_looks_like_file_path(word)) return std::string(word);
    // Must be tested before the prefix is removed: npos + 1 wraps to 0, nothing would be dropped
    // and the loop would never end.
    if (end == std::string_view::npos) return {};
    rest.remove_prefix(end + 1);
  }
}

bool runtime_turn_read_needs_model(std::string_view lowered) {
  return contains_any(lowered, kExplanationWords);
}

bool runtime_turn_looks_like_file_path(std::string_view word) {
  // Absolute paths and words containing ".." are refused first, so neither a slash nor a known
  // extension can let them through.
  if (word.empty() || word.starts_with('/') || word.find("..") != std::string_view::npos) return false;
  // A slash is enough without an extension, so "src/main" counts as a path; a word without one
  // needs an ending from kFileExtensions.
  if (word.find('/') != std::string_view::npos) return true;
  for (auto extension : kFileExtensions)
    if (word.ends_with(extension)) return true;
  return false;
}

}  // namespace scrivel
