#include "scrivel/proofs/review_receipt.hpp"

#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/proofs/eval_results.hpp"
#include "scrivel/read_model/book_json.hpp"
#include "scrivel/tools/events.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;

std::string runtime_turn_review_receipt_relative_path(std::string_view session_id,
                                                      std::string_view command_id,
                                                      std::string_view decision) {
  return "wiki/reviews/scrivel/" + safe_session_id(session_id) + "/" +
         (decision == "reject" ? "reject" : "accept") + "-" + safe_session_id(command_id) + ".json";
}

std::string runtime_turn_context_path(const json::value& command) {
  auto path = scrivel_json_string(command, "context_path", "");
  if (path.empty())
    path = scrivel_json_string(json_object_field_or_empty(command, "payload"), "context_path", "");
  auto packet = json_object_field_or_empty(command, "packet");
  if (path.empty()) path = scrivel_json_string(packet, "context_path", "");
  if (path.empty()) path = scrivel_json_string(packet, "path", "");
  return path;
}

std::string runtime_turn_review_detail(std::string_view decision, std::string_view context_path) {
  std::string out = decision == "reject" ? "Tarnwick recorded operator rejection for "
                                         : "Tarnwick recorded operator acceptance for ";
  out += context_path.empty() ? std::string("the selected Scrivel result")
                              : "`" + std::string(context_path) + "`";
  return out + ".";
}

platform::Task<json::array> runtime_turn_review_receipts(std::string session_id, std::string book_root,
                                                         json::value command, std::string decision,
                                                         std::int64_t recorded_at) {
  auto packet = json_object_field_or_empty(command, "packet");
  auto command_id = scrivel_json_string(packet, "command_id", "");
  auto path = runtime_turn_review_receipt_relative_path(session_id, command_id, decision);
  auto context = runtime_turn_context_path(command);
  bool reject = decision == "reject";
  json::object r;
  r["kind"] = "scrivel-review-receipt";
  r["protocol"] = "scrivel.v1";
  r["status"] = "recorded";
  r["action"] = decision;
  r["decision"] = reject ? "rejected" : "accepted";
  r["session_id"] = session_id;
  r["workspace_id"] = scrivel_json_string(command, "workspace_id", "");
  r["workspace_name"] = scrivel_json_string(command, "workspace_name", "");
  r["book_root"] = book_root;
  r["context_path"] = context;
  r["command_id"] = command_id;
  r["command_created_at"] = scrivel_json_string(command, "created_at", "");
  r["recorded_at"] = recorded_at;
  r["receipt_path"] = path;
  r["absolute_receipt_path"] = trelmont::pathx::join(book_root, path);
  r["detail"] = runtime_turn_review_detail(decision, context);
  r["command_packet"] = std::move(packet);
  r["owner"] = runtime_turn_eval_owner();
  co_await runtime_turn_write_json_manifest(book_root, path, r);
  co_return json::array{json::value(std::move(r))};
}

json::object runtime_turn_review_receipt_event(std::string_view session_id, std::string_view command_id,
                                               const json::value& command, const json::value& receipt,
                                               std::string_view decision, std::int64_t created_at) {
  auto receipt_path = scrivel_json_string(receipt, "receipt_path", "");
  auto context = scrivel_json_string(receipt, "context_path", "");
  auto e =
      event_head({.id = turn_event_id(session_id, command_id, "receipt-" + std::string(decision), created_at),
                  .session_id = session_id,
                  .book_root = scrivel_json_string(command, "book_root", ""),
                  .command_id = command_id,
                  .lane = "review",
                  .kind = "receipt." + std::string(decision),
                  .event = "review_receipt",
                  .title = "Pagrel review receipt",
                  .status = decision == "reject" ? "rejected" : "accepted",
                  .detail = "Tarnwick recorded `" + std::string(decision) + "` review receipt at " +
                            receipt_path + "."});
  e["path"] = context.empty() ? receipt_path : context;
  e["receipt_path"] = receipt_path;
  e["review_receipt"] = receipt;
  put_turn_proof_close(e, decision, command, created_at);
  return e;
}

}  // namespace scrivel
