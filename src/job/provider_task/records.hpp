#pragma once
// The records exchanged with a task provider and with the model that works a provider task: the task batch
// a provider proposes for a goal, one task, the worker context of a task, the model's result with its memory
// candidates, and the provider's outcome after storing a result.
//
// Decoding (from_json) is strict: an object is required ("Expected object to deserialize <Type>"), present
// keys decode at once at the object's path extended by the key, then the first missing key of the order
// noted beside each decoder fails with "Missing field <key>"; unknown keys are ignored. Writers keep the
// member order of the declarations; an absent target_page writes no key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/store/record_reader.hpp"
#include "platform/json/value.hpp"

namespace job {

struct ProviderTaskSpec {
  std::string id{};
  std::string title{};
  std::string kind{};
  std::string prompt{};
  std::int32_t priority = 0;
  bool requires_review = false;
  std::vector<std::string> target_pages{};

  boost::json::value to_json() const;
  // Missing-key order: title, target_pages, requires_review, prompt, priority, kind, id.
  static ProviderTaskSpec from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ProviderTaskSpec&, const ProviderTaskSpec&) = default;
};

struct ProviderTaskBatch {
  std::string goal_id{};
  std::string goal{};
  std::string summary{};
  std::vector<ProviderTaskSpec> tasks{};

  // Missing-key order: tasks, summary, goal_id, goal.
  static ProviderTaskBatch from_json(const boost::json::value& v, const JsonPath& path = {});
};

struct ProviderTaskWorkerContext {
  std::string book_id{};
  std::string workspace_root{};
  std::string task_id{};
  std::string prompt{};
  std::vector<std::string> policy{};
  std::vector<std::string> routines{};
  std::vector<std::string> skill_paths{};
  std::vector<std::string> context_pages{};
  std::vector<std::string> active_memory{};
  std::vector<std::string> user_memory{};
  std::vector<std::string> working_memory{};
  std::string memory_summary{};
  std::vector<std::string> output_contract{};

  // Missing-key order: workspace_root, working_memory, user_memory, task_id, skill_paths, routines, prompt,
  // policy, output_contract, memory_summary, context_pages, book_id, active_memory.
  static ProviderTaskWorkerContext from_json(const boost::json::value& v, const JsonPath& path = {});
};

struct ProviderTaskMemoryCandidate {
  std::string kind{};
  std::string title{};
  std::string detail{};
  bool durable = false;
  std::optional<std::string> target_page{};

  // Same kind, title, detail, durable flag and target page (both absent or both equal).
  bool equal(const ProviderTaskMemoryCandidate& other) const;
  boost::json::value to_json() const;
  // Missing-key order: title, kind, durable, detail. A present target_page must be a string (null fails).
  static ProviderTaskMemoryCandidate from_json(const boost::json::value& v, const JsonPath& path = {});
};

struct ProviderTaskResult {
  std::string task_id{};
  std::string summary{};
  std::vector<std::string> artifacts{};
  std::vector<ProviderTaskMemoryCandidate> memory_candidates{};
  bool requires_review = false;
  bool notify_vellmar = false;

  boost::json::value to_json() const;
  // Missing-key order: task_id, summary, requires_review, notify_vellmar, memory_candidates, artifacts.
  static ProviderTaskResult from_json(const boost::json::value& v, const JsonPath& path = {});
};

struct ProviderTaskPersistOutcome {
  std::string log_path{};
  std::vector<std::string> updated_pages{};
  bool review_queued = false;
  bool notify_vellmar = false;
  std::string evidence_id{};

  boost::json::value to_json() const;
  // Missing-key order: updated_pages, review_queued, notify_vellmar, log_path, evidence_id.
  static ProviderTaskPersistOutcome from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ProviderTaskPersistOutcome&, const ProviderTaskPersistOutcome&) = default;
};

}  // namespace job

namespace internal::jsonx {

// Lists of provider-task records decode element by element at the indexed path.
template <>
struct Decoder<std::vector<job::ProviderTaskSpec>> {
  static std::vector<job::ProviderTaskSpec> decode(const boost::json::value& v, const Path& path) {
    return decode_array<job::ProviderTaskSpec>(v, path);
  }
};
template <>
struct Decoder<std::vector<job::ProviderTaskMemoryCandidate>> {
  static std::vector<job::ProviderTaskMemoryCandidate> decode(const boost::json::value& v, const Path& path) {
    return decode_array<job::ProviderTaskMemoryCandidate>(v, path);
  }
};

}  // namespace internal::jsonx
