// The long-term memories of the job store over HTTP (/v1/memories) and RPC (memories.*): list, get,
// create and a lexical search. The handlers keep nothing; the memory service does the work.

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "job/memory/service.hpp"
#include "job/store/store.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

// Only the code and message of the error reach the frame; its other fields are not passed on.
ResponseFrame fail(const RequestFrame& frame, const ErrorShape& error) {
  return refuse(frame, error.code, error.message);
}

// Thrown by the HTTP lookup; the RPC lookup returns the shape below, with the same code and text,
// so both ways in report a miss alike.
HttpError memory_not_found(std::string_view id) {
  return http_error(404, "NotFound", "memory_not_found", "Memory not found: " + std::string(id));
}

ErrorShape memory_not_found_shape(std::string_view id) {
  return ErrorShape::make("memory_not_found", "Memory not found: " + std::string(id));
}

// A filter read from outside; whatever cannot be read is the empty filter.
job::MemoryQuery lenient_query(const Json* value) {
  // A null pointer stands for an absent field and filters nothing. Only DecodeError is swallowed
  // below; any other exception still reaches the caller.
  if (value == nullptr) return {};
  try {
    return job::MemoryQuery::from_json(*value);
  } catch (const platform::json::DecodeError&) {
    return {};
  }
}

boost::json::object memories_payload(const std::vector<job::MemoryRecord>& records) {
  return boost::json::object{{"memories", job::records_to_json(records)}};
}

}  // namespace

// Turns the caller's max_hits into an int32 without ever failing: absent or not a number gives 5,
// and an out-of-range number is clamped. 2.9 gives 2, 3000000000 gives 2147483647. Zero and
// negative values pass through unchanged, so the memory service has to deal with them.
std::int32_t memory_search_limit(const Json* max_hits) {
  constexpr std::int32_t kDefault = 5;
  if (max_hits == nullptr || !max_hits->is_number()) return kDefault;
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  if (max_hits->is_int64()) {
    const auto v = max_hits->get_int64();
    return v > kMax ? kMax : v < kMin ? kMin : static_cast<std::int32_t>(v);
  }
  // Boost.JSON's parser picks uint64 only for integers above the int64 range, so a parsed number
  // that gets here is already past kMax.
  if (max_hits->is_uint64()) return kMax;
  const double v = std::trunc(max_hits->get_double());
  // Both bounds are tested before the cast, because converting a double outside the int32 range is
  // undefined behaviour.
  if (v >= static_cast<double>(kMax)) return kMax;
  if (v <= static_cast<double>(kMin)) return kMin;
  return static_cast<std::int32_t>(v);
}

// Shared by the HTTP and RPC create handlers. Params that do not decode come back as an ErrorShape
// value, which each handler turns into its own kind of refusal; a failure inside the memory
// service is not caught here.
platform::Task<std::variant<Json, ErrorShape>> DataHttp::create_memory(const Json& value) {
  job::MemoryWriteRequest request;
  try {
    request = job::MemoryWriteRequest::from_json(value);
  } catch (const platform::json::DecodeError& e) {
    co_return ErrorShape::make("invalid_params", "Invalid memory create params: " + e.decode_text());
  }
  // The id and time come from the gateway, not the caller, and are taken only once the params have
  // decoded.
  auto id = gateway_.new_uuid();
  auto now = job::job_time_from_epoch_ms(gateway_.now_ms());
  job::MemoryService memories(gateway_.job_store());
  auto record = co_await memories.remember(std::move(request), std::move(id), now);
  co_return boost::json::object{{"status", "created"}, {"memory", record.to_json()}};
}

// Shared by both search handlers, and strict only about the essentials: a non-object is
// invalid_params, and an absent or non-string question is missing_question. An empty question is
// passed on. A bad filter or max_hits falls back to its default instead of refusing the search.
std::variant<Json, ErrorShape> DataHttp::search_memories(const Json& value) const {
  const auto* params = value.if_object();
  if (params == nullptr) return ErrorShape::make("invalid_params", "Memory search params must be an object");
  const auto* question = params->if_contains("question");
  if (question == nullptr || !question->is_string())
    return ErrorShape::make("missing_question", "Missing memory search question");
  const auto query = lenient_query(params->if_contains("query"));
  const auto limit = memory_search_limit(params->if_contains("max_hits"));
  job::MemoryService memories(gateway_.job_store());
  // The view points into `value`, so the caller's JSON must stay alive through the call; nothing
  // suspends in between.
  auto hits = memories.search(std::string_view(question->get_string()), query, limit);
  return boost::json::object{{"hits", job::records_to_json(hits)}};
}

// No filter is read from the request here: the service's default list query decides what is shown,
// whereas the RPC method takes the caller's filter.
platform::Task<void> DataHttp::handle_list_memories(ResponseWriter& writer) {
  job::MemoryService memories(gateway_.job_store());
  co_await write_json_answer(writer, 200, "OK",
                             memories_payload(memories.list(job::MemoryService::default_list_query())));
}

platform::Task<void> DataHttp::handle_get_memory(std::string id, ResponseWriter& writer) {
  job::MemoryService memories(gateway_.job_store());
  auto record = memories.get(id);
  // Thrown before anything is written to the writer, so no part of a 200 answer has gone out.
  if (!record) throw memory_not_found(id);
  co_await write_json_answer(writer, 200, "OK", boost::json::object{{"memory", record->to_json()}});
}

platform::Task<void> DataHttp::handle_create_memory(Request& request, ResponseWriter& writer) {
  // Both awaits stay in one expression: the parsed body is a temporary that lives until the full
  // expression ends, and create_memory holds a reference to it across its own suspension.
  auto created = co_await create_memory(co_await gateway_.read_json_request_body(request));
  if (const auto* error = std::get_if<ErrorShape>(&created)) throw bad_request(*error);
  co_await write_json_answer(writer, 201, "Created", std::get<Json>(created));
}

platform::Task<void> DataHttp::handle_search_memories(Request& request, ResponseWriter& writer) {
  auto found = search_memories(co_await gateway_.read_json_request_body(request));
  if (const auto* error = std::get_if<ErrorShape>(&found)) throw bad_request(*error);
  co_await write_json_answer(writer, 200, "OK", std::get<Json>(found));
}

ResponseFrame DataHttp::handle_memories_list_method(const RequestFrame& frame) const {
  // Over RPC the filter is the caller's, so archived memories are listed unless it sets a status.
  job::MemoryService memories(gateway_.job_store());
  // Absent params and an unreadable filter both end as the empty query, so this method never
  // refuses a request over its params.
  const auto query = frame.params ? lenient_query(&*frame.params) : job::MemoryQuery{};
  return ResponseFrame::success(frame.id, memories_payload(memories.list(query)));
}

ResponseFrame DataHttp::handle_memories_get_method(const RequestFrame& frame) const {
  auto id = rpc_required_string_param(frame, "memory_id", "Memory lookup");
  if (const auto* error = std::get_if<ErrorShape>(&id)) return fail(frame, *error);
  job::MemoryService memories(gateway_.job_store());
  auto record = memories.get(std::get<std::string>(id));
  if (!record) return fail(frame, memory_not_found_shape(std::get<std::string>(id)));
  // The record itself is the result here, while the HTTP answer wraps it in a "memory" field.
  return ResponseFrame::success(frame.id, record->to_json());
}

platform::Task<ResponseFrame> DataHttp::handle_memories_create_method(const RequestFrame& frame) {
  // Checked first because create_memory needs a JSON value to refer to. The frame owns that value,
  // so it must outlive this coroutine.
  if (!frame.params)
    co_return fail(frame, ErrorShape::make("missing_params", "Missing memory create params"));
  auto created = co_await create_memory(*frame.params);
  if (const auto* error = std::get_if<ErrorShape>(&created)) co_return fail(frame, *error);
  co_return ResponseFrame::success(frame.id, std::get<Json>(created));
}

ResponseFrame DataHttp::handle_memories_search_method(const RequestFrame& frame) const {
  // Absent params are missing_params; params that are present but not an object become
  // invalid_params in search_memories.
  if (!frame.params) return fail(frame, ErrorShape::make("missing_params", "Missing memory search params"));
  auto found = search_memories(*frame.params);
  if (const auto* error = std::get_if<ErrorShape>(&found)) return fail(frame, *error);
  return ResponseFrame::success(frame.id, std::get<Json>(found));
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
