/*
 * Judges how far a session has come through a fixed list of lifecycle steps, from its record and
 * its commands, receipts, events, packages and book results. The report builder walks the list,
 * asks for each step's verdict, evidence, label and owner, then counts the verdicts and picks the
 * first step that is not ok. Nothing is stored between calls, and each step is judged by itself,
 * so a later step can be ok while an earlier one is blocked. The step ids are plain strings that
 * tie the list to the branches of the step functions, so a new id needs a branch in them.
 */
#include "scrivel/read_model/lifecycle_report.hpp"

#include <algorithm>

#include "scrivel/core/contracts.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"

namespace scrivel {

namespace json = platform::json;
using journal_forms::text_of;

namespace {

bool any_of(const json::array& items, const auto& test) {
  return std::any_of(items.begin(), items.end(), test);
}

std::string yes_no(bool value) { return value ? "true" : "false"; }

// A result without `requires_review` counts as still in review, so acceptance takes an explicit
// false or the "knowledge_accepted" event type. This default also keeps an empty object from
// passing as accepted.
bool accepted(const json::value& result) {
  return !json_bool(result, "requires_review", true) ||
         string_of(result, "event_type") == "knowledge_accepted";
}

}  // namespace

json::object scrivel_executable_book_lifecycle_contract_json() {
  return scrivel::core::executable_book_lifecycle_contract_json();
}

// The order is that of the report's steps and decides which blocked step is named first. An id
// that `lifecycle_step_ok` does not know is never ok and would keep every report blocked.
std::vector<std::string> scrivel_executable_book_lifecycle_steps() {
  return {"select_book", "start_session", "propose_change", "edit_code",     "verify_code",
          "review_diff", "accept_result", "package_output", "resume_session"};
}

std::string executable_book_lifecycle_contract_id() { return "scrivel-executable-book-lifecycle.v1"; }

bool lifecycle_has_command(const json::array& commands, std::string_view action) {
  return any_of(commands, [&](const json::value& c) { return string_of(c, "command") == action; });
}

// Looks for `text` anywhere in the kind, so "receipt." also finds "receipt.accept". An empty
// `text` would match every event.
bool lifecycle_has_event_kind(const json::array& events, std::string_view text) {
  return any_of(events, [&](const json::value& e) {
    return text_of<&EventHead::kind>(e).find(text) != std::string_view::npos;
  });
}

bool lifecycle_has_event_lane(const json::array& events, std::string_view lane) {
  return any_of(events, [&](const json::value& e) { return text_of<&EventHead::lane>(e) == lane; });
}

// The whole name must match, unlike the substring search by kind, but it may stand in either
// member.
bool lifecycle_has_event_name(const json::array& events, std::string_view name) {
  return any_of(events, [&](const json::value& e) {
    return text_of<&EventHead::event>(e) == name || text_of<&EventHead::kind>(e) == name;
  });
}

// The acceptance may stand on the result itself or on the event nested in it; one such result is
// enough.
bool lifecycle_has_accepted_book_result(const json::array& book_results) {
  return any_of(book_results, [](const json::value& r) {
    return accepted(r) || accepted(json_object_field_or_empty(r, "executable_book_event"));
  });
}

// Goes by the `event` member alone. A built and a verified event count separately, giving 2.
std::int64_t lifecycle_count_package_events(const json::array& events) {
  return std::count_if(events.begin(), events.end(), [](const json::value& e) {
    auto name = text_of<&EventHead::event>(e);
    return name == "package_built" || name == "package_verified";
  });
}

// The verdict on one step, taken only from the arguments. Where a step lists several signs joined
// by "or", one of them is enough.
bool lifecycle_step_ok(std::string_view step, const json::value& record, const LifecycleEntries& entries) {
  const auto& events = entries.events;
  if (step == "select_book") return !string_of(record, "book_root").empty();
  // Only the state "missing" blocks here; `resume_session` is stricter and wants "durable" or
  // "live".
  if (step == "start_session")
    return !string_of(record, "session_id").empty() && !entries.commands.empty() &&
           !entries.receipts.empty() && string_of(record, "resume_state") != "missing";
  if (step == "propose_change") return !entries.commands.empty();
  if (step == "edit_code")
    return lifecycle_has_event_kind(events, "tool.write") || lifecycle_has_event_kind(events, "tool.edit") ||
           lifecycle_has_event_kind(events, "runtime.patch_applied") ||
           lifecycle_has_event_lane(events, "diff");
  if (step == "verify_code")
    return any_of(events,
                  [](const json::value& e) { return text_of<&EventHead::event>(e) == "test_result"; }) ||
           lifecycle_has_event_kind(events, "test_result") ||
           lifecycle_has_event_kind(events, "eval_report.manifest") ||
           lifecycle_has_event_lane(events, "test");
  // An event of kind "receipt.accept" satisfies this step and `accept_result` at once.
  if (step == "review_diff")
    return lifecycle_has_event_kind(events, "receipt.") || lifecycle_has_event_lane(events, "review");
  // An accepted book result is enough even when the events hold no receipt.
  if (step == "accept_result")
    return lifecycle_has_event_kind(events, "receipt.accept") ||
           lifecycle_has_accepted_book_result(entries.book_results);
  if (step == "package_output")
    return !entries.packages.empty() || lifecycle_has_event_name(events, "package_built") ||
           lifecycle_has_event_name(events, "package_verified");
  if (step == "resume_session") {
    auto state = string_of(record, "resume_state");
    return state == "durable" || state == "live";
  }
  // An unknown id is not ok, rather than an error.
  return false;
}

// The text that explains a verdict. Steps that rest on counts or a state print those, the others
// print whether the sign was found.
std::string lifecycle_step_evidence(std::string_view step, const json::value& record,
                                    const LifecycleEntries& entries) {
  auto commands = std::to_string(entries.commands.size());
  auto resume = scrivel_json_string(record, "resume_state", "unknown");
  // Called only in the branches that print it, so the other steps do not scan the events a second
  // time.
  auto ok = [&] { return yes_no(lifecycle_step_ok(step, record, entries)); };
  if (step == "select_book")
    return string_of(record, "book_root").empty() ? "no selected book_root" : "book_root selected";
  // Shows which condition fails: "commands 2, receipts 0, resume durable" is blocked by the
  // receipts.
  if (step == "start_session")
    return "commands " + commands + ", receipts " + std::to_string(entries.receipts.size()) + ", resume " +
           resume;
  if (step == "propose_change") return "commands " + commands;
  if (step == "edit_code") return "diff/edit event present " + ok();
  if (step == "verify_code") return "test/eval event present " + ok();
  if (step == "review_diff") return "review event present " + ok();
  if (step == "accept_result") return "accepted receipt/book result present " + ok();
  if (step == "package_output")
    return "package results " + std::to_string(entries.packages.size()) + ", package events " +
           std::to_string(lifecycle_count_package_events(entries.events));
  if (step == "resume_session") return "resume_state " + resume;
  return "unknown lifecycle step";
}

// An unknown id is returned as its own label.
std::string lifecycle_step_label(std::string_view step) {
  if (step == "select_book") return "Select Pagrel";
  if (step == "start_session") return "Start durable runtime session";
  if (step == "propose_change") return "Propose executable change";
  if (step == "edit_code") return "Edit code in the selected book";
  if (step == "verify_code") return "Verify code";
  if (step == "review_diff") return "Review diff";
  if (step == "accept_result") return "Accept result";
  if (step == "package_output") return "Package output";
  if (step == "resume_session") return "Resume session";
  return std::string(step);
}

// The nine listed steps all match a branch; the last return is for other ids.
std::string lifecycle_step_owner(std::string_view step) {
  if (step == "select_book") return "host";
  if (step == "review_diff" || step == "accept_result") return "tallowin";
  if (step == "package_output") return "pagrel";
  if (step == "start_session" || step == "propose_change" || step == "edit_code" || step == "verify_code" ||
      step == "resume_session")
    return "tarnwick";
  return "scrivel";
}

// The member names set here are read back by the counting, the search for the first blocker and
// the final report, so they must change together.
json::object lifecycle_step_report(std::string_view step, const json::value& record,
                                   const LifecycleEntries& entries) {
  json::object out;
  out["id"] = step;
  out["label"] = lifecycle_step_label(step);
  out["owner"] = lifecycle_step_owner(step);
  out["ok"] = lifecycle_step_ok(step, record, entries);
  out["evidence"] = lifecycle_step_evidence(step, record, entries);
  return out;
}

// A report without `ok` counts as not completed.
std::int64_t lifecycle_completed_count(const json::array& step_reports) {
  return std::count_if(step_reports.begin(), step_reports.end(),
                       [](const json::value& r) { return json_bool(r, "ok", false); });
}

// Returns a copy of the earliest report that is not ok, or an empty object when none is blocked.
json::object first_blocked_lifecycle_step(const json::array& step_reports) {
  for (const auto& report : step_reports)
    if (!json_bool(report, "ok", false)) return report.as_object();
  return {};
}

// With a session id and a book root but no entries and no resume state, only `select_book` is ok:
// 1 step completed, 8 blocked, and `start_session` is the first blocker.
json::object executable_book_lifecycle_report(const json::value& record, const LifecycleEntries& entries) {
  json::array steps;
  for (const auto& step : scrivel_executable_book_lifecycle_steps())
    steps.emplace_back(lifecycle_step_report(step, record, entries));
  auto completed = lifecycle_completed_count(steps);
  auto count = static_cast<std::int64_t>(steps.size());
  // Without the test for a positive count, an empty step list would be ready, since 0 equals 0.
  bool ready = count > 0 && completed == count;
  auto blocker = first_blocked_lifecycle_step(steps);
  json::object out;
  out["kind"] = "scrivel-executable-book-lifecycle-report";
  out["protocol"] = "scrivel.v1";
  out["contract_id"] = executable_book_lifecycle_contract_id();
  out["owner"] = "tarnwick";
  out["session_id"] = string_of(record, "session_id");
  out["book_root"] = string_of(record, "book_root");
  out["ready"] = ready;
  out["status"] = ready ? "complete" : "blocked";
  out["completed_step_count"] = completed;
  out["step_count"] = count;
  out["blocked_step_count"] = count - completed;
  // When every step is ok, these three are read from an empty object.
  out["first_blocker_id"] = string_of(blocker, "id");
  out["first_blocker_label"] = string_of(blocker, "label");
  out["first_blocker_evidence"] = string_of(blocker, "evidence");
  // The move empties the local list, so the counts and the blocker's copy have to be taken before
  // it.
  out["steps"] = std::move(steps);
  out["rule"] =
      "Tarnwick reports executable-book lifecycle status from Ostrane product-home session state. "
      "Tallowin/Pagrel acceptance evidence is required for accept_result; UI state is not evidence.";
  return out;
}

}  // namespace scrivel
