/*
 * Turns a tool call's JSON arguments into a normalized delegation request and returns it without
 * running anything. create() ties the schema to a coroutine that hands the arguments to prepare(),
 * which checks the two required texts, cleans up the optional ones and bounds the depth. The
 * cleaned values are then repeated in step_config and summary, so both must be filled last.
 * to_json() writes the result through the record form declared first.
 */
#include "tools/delegate_run/delegate_run.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The results' JSON forms: members in write order.
namespace internal::jsonx {

JSONX_RECORD_FORM(tools::delegate_run::DelegateRunResult, field("title", &R::title),
                  field("request_text", &R::request_text), field("expected_output", &R::expected_output),
                  field("child_profile", &R::child_profile), field("execution_mode", &R::execution_mode),
                  field("execution_target", &R::execution_target),
                  field("include_parent_outputs", &R::include_parent_outputs),
                  field("max_depth", &R::max_depth), field("bounded", &R::bounded),
                  field("step_kind", &R::step_kind), field("step_config", &R::step_config),
                  field("summary", &R::summary));

}  // namespace internal::jsonx

namespace tools::delegate_run {

namespace json = platform::json;
using Result = tool::ToolResult<DelegateRunResult>;

namespace {

// Blank-only input must return early, since substr at npos would throw. For " \ta b\n" the first
// kept index is 2 and the last is 4, so three characters, "a b", remain.
std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  std::size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

// An absent text becomes an explicit null, so its key still appears in step_config.
json::value text_or_null(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

}  // namespace

json::value DelegateRunResult::to_json() const { return internal::jsonx::write_record(*this); }

const json::value& schema() {
  // Parsed once, on the first call; the returned reference stays valid for later callers.
  static const json::value s = json::parse(
      R"({"type":"object","properties":{"title":{"type":"string"},"request_text":{"type":"string"},)"
      R"("expected_output":{"type":"string"},"child_profile":{"type":"string"},"execution_mode":{"type":"string"},)"
      R"("execution_target":{"type":"string"},"include_parent_outputs":{"type":"boolean"},)"
      R"("max_depth":{"type":"integer","minimum":1,"maximum":4}},"required":["title","request_text"]})");
  return s;
}

Result prepare(const json::value& args) {
  // `o` is null when the arguments are no object. Both lookups then give null and the check below
  // returns, so the code after it may use `o` freely.
  const json::object* o = args.if_object();
  const json::value* title_v = o ? o->if_contains("title") : nullptr;
  const json::value* request_v = o ? o->if_contains("request_text") : nullptr;
  if (!title_v || !title_v->is_string() || !request_v || !request_v->is_string())
    return Result::error("Error: 'title' and 'request_text' parameters are required");
  DelegateRunResult r;
  r.title = trim(title_v->get_string());
  r.request_text = trim(request_v->get_string());
  // Tested after trimming, so "  " is reported as blank, while a missing or non-string title gets
  // the earlier message.
  if (r.title.empty()) return Result::error("Error: 'title' must not be blank");
  if (r.request_text.empty()) return Result::error("Error: 'request_text' must not be blank");

  // Optional texts are lenient: a wrong type or a blank string counts as absent instead of failing
  // the call.
  auto kept_text = [&](const char* key) -> std::optional<std::string> {
    const json::value* v = o->if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string t = trim(v->get_string());
    if (t.empty()) return std::nullopt;
    return t;
  };
  r.expected_output = kept_text("expected_output");
  r.child_profile = kept_text("child_profile");
  r.execution_mode = kept_text("execution_mode");
  r.execution_target = kept_text("execution_target");
  const json::value* include = o->if_contains("include_parent_outputs");
  // Parent outputs are included unless the argument is exactly JSON false; a missing value, null,
  // 0 or the string "false" leaves them on.
  r.include_parent_outputs = !(include && include->is_bool() && !include->get_bool());
  // Without a numeric value, max_depth keeps what DelegateRunResult starts with.
  if (const json::value* depth = o->if_contains("max_depth"); depth && json::is_number(*depth)) {
    double d = json::as_double(*depth);
    // Fractions are cut toward zero before the bounds apply, so 2.9 counts as 2. NaN is handled
    // first because clamp would pass it through, and casting it, or a value beyond the int32
    // range, is undefined.
    d = std::isnan(d) ? kMinDepth : std::clamp(std::trunc(d), double{kMinDepth}, double{kMaxDepth});
    r.max_depth = static_cast<std::int32_t>(d);
  }
  // Takes the cleaned fields rather than the raw arguments; the title goes in under
  // "delegation_title".
  r.step_config = json::object{{"request_text", r.request_text},
                               {"child_profile", text_or_null(r.child_profile)},
                               {"execution_mode", text_or_null(r.execution_mode)},
                               {"execution_target", text_or_null(r.execution_target)},
                               {"include_parent_outputs", r.include_parent_outputs},
                               {"max_depth", r.max_depth},
                               {"delegation_title", r.title},
                               {"expected_output", text_or_null(r.expected_output)}};
  r.summary = "Delegation request prepared for `job.delegate`. Title: " + r.title +
              " Max depth: " + std::to_string(r.max_depth) +
              (r.include_parent_outputs ? " Parent outputs will be included."
                                        : " Parent outputs will not be included.");
  return r;
}

tool::Tool<DelegateRunResult> create() {
  // The lambda takes `args` by value, so the coroutine owns them while it runs.
  return tool::Tool<DelegateRunResult>::create(
      "Create a typed, bounded child-run request for delegated work. This does not execute the child run "
      "directly; it returns a normalized job.delegate request surface that can be persisted or passed to "
      "runtime "
      "delegation.",
      "delegate_run", schema(), [](json::value args) -> platform::Task<Result> { co_return prepare(args); });
}

}  // namespace tools::delegate_run
