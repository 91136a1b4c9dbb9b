// A running task's record mirrors its child: the status and queued messages asked of the child on demand,
// and the first message of a new task posted to it. Every request carries the child's bearer token.

#include <algorithm>
#include <cctype>

#include "internal/httpx/json_error.hpp"
#include "platform/http/client.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/tasks/records.hpp"

namespace scrivel {

namespace json = platform::json;
namespace http = platform::http;

namespace {

http::Client child_client(const Running& task) {
  return http::Client(task.base_url(), {{"Authorization", "Bearer " + task.token}});
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// {"error": {"code": status, "message", "metadata": {"code", "reason", "body"}}} as a 500.
HttpError child_status_error(const std::string& prefix, int status, const std::string& reason,
                             json::value body) {
  json::object metadata{{"code", status}, {"reason", reason}, {"body", std::move(body)}};
  json::object error{{"code", status},
                     {"message", prefix + std::to_string(status) + " " + reason},
                     {"metadata", std::move(metadata)}};
  return json_error(500, "Internal Server Error", json::object{{"error", std::move(error)}});
}

HttpError failure_500(const std::string& message, json::value metadata) {
  json::object error{{"code", -1}, {"message", message}, {"metadata", std::move(metadata)}};
  return json_error(500, "Internal Server Error", json::object{{"error", std::move(error)}});
}

// failure_500 with the error's text after `prefix` and the error's JSON form as metadata.
HttpError failure_500_of(const std::string& prefix, const std::exception_ptr& failed) {
  return failure_500(prefix + platform::error_text(failed), internal::httpx::error_json(failed));
}

// Logs the error's text after `prefix` as a warning, then raises the error again.
platform::Task<void> warn_and_rethrow(std::string prefix, std::exception_ptr failed) {
  co_await logger().warn(prefix + platform::error_text(failed));
  std::rethrow_exception(failed);
}

}  // namespace

platform::Task<void> Running::sync() {
  co_await sync_status();
  co_await sync_queued_messages();
}

platform::Task<void> Running::sync_status() {
  const std::string task_id = id.to_string();
  auto client = child_client(*this);
  // Caught by hand: an abort is logged too before it goes on.
  std::exception_ptr failed;
  std::optional<http::Response> response;
  std::string body;
  try {
    response.emplace(co_await client.get("/v1/status"));
    if (is_success(response->status())) body = co_await response->text();
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_await warn_and_rethrow("Failed to sync status from task " + task_id + ": ", failed);
  if (!is_success(response->status())) {
    co_await logger().warn("Failed to sync status from task " + task_id + ": " +
                           std::to_string(response->status()) + " " + response->reason());
    co_return;
  }
  json::value value;
  // Caught by hand: a plain call, no task to await.
  try {
    value = json::parse(body);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_await warn_and_rethrow("Failed to parse status JSON from task " + task_id + ": ", failed);
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains("status") : nullptr;
  if (!member || !member->is_string()) {
    co_await logger().warn("Invalid status format from task " + task_id);
    co_return;
  }
  std::string text(member->get_string());
  std::string lower = text;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "idle") {
    status = RunningStatus::Idle;
  } else if (lower == "generating") {
    status = RunningStatus::Generating;
  } else {
    co_await logger().warn("Unknown status '" + text + "' from task " + task_id);
  }
}

platform::Task<void> Running::sync_queued_messages() {
  queued_messages.clear();
  auto client = child_client(*this);
  std::optional<http::Response> response;
  std::string body;
  std::exception_ptr failed = co_await platform::failure_of([&]() -> platform::Task<void> {
    response.emplace(co_await client.get("/v1/queued-messages"));
    body = co_await response->text();
  });
  if (failed) throw failure_500_of("Failed to get queued messages from task: ", failed);
  if (!is_success(response->status()))
    throw child_status_error("Failed to get queued messages from task: ", response->status(),
                             response->reason(), json::parse(body));
  json::value value;
  try {  // a plain call, no task to await
    value = json::parse(body);
  } catch (...) {
    throw failure_500_of("Failed to parse queued messages JSON from task: ", std::current_exception());
  }
  const auto* items = value.if_array();
  if (!items) throw failure_500("Invalid queued messages format from task", json::object{{"body", value}});
  for (const auto& item : *items) {
    const auto* o = item.if_object();
    if (!o) continue;
    const auto* item_id = o->if_contains("id");
    const auto* message = o->if_contains("message");
    if (!item_id || !item_id->is_string() || !message) continue;
    queued_messages.push_back(QueuedMessage{std::string(item_id->get_string()), *message});
  }
}

platform::Task<scrivel::CreateMessageResponse> Running::create_message(
    scrivel::CreateMessageRequest request) {
  auto client = child_client(*this);
  auto response = co_await client.post_json("/v1/message", request.to_json());
  std::string body = co_await response.text();
  if (!is_success(response.status()))
    throw child_status_error("Failed to send initial message to task: ", response.status(), response.reason(),
                             json::parse(body));
  std::optional<scrivel::CreateMessageResponse> receipt;
  try {  // a plain call, no task to await
    receipt = scrivel::CreateMessageResponse::from_json(json::parse(body));
  } catch (...) {
    throw failure_500(
        "Failed to parse response JSON from task: " + platform::error_text(std::current_exception()),
        json::object{{"body", escaped_bytes(body)}});
  }
  co_return *receipt;
}

}  // namespace scrivel
