#pragma once
// A question over run artifacts and its answer, as the gateway's jobs.ask exchanges them. Same JSON rules
// as the memory records: declaration order, absent optional fields left out, null refused when read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/memory/records.hpp"
#include "job/store/artifacts.hpp"

namespace job {

struct JobAskParams {
  std::string question;
  std::optional<std::string> binding_id;
  std::optional<ArtifactQuery> artifact_query;  // laid over the binding's filter, field by field
  std::optional<std::int32_t> max_hits;         // absent: 5; 0 or below: no limit

  boost::json::value to_json() const;
  static JobAskParams from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobAskParams&, const JobAskParams&) = default;
};

struct RetrievalHit {
  std::string artifact_id;
  std::string artifact_type;
  std::optional<std::string> logical_key;
  std::int32_t score = 0;
  std::string snippet;
  std::string path;
  std::vector<std::string> scope;

  boost::json::value to_json() const;
  static RetrievalHit from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const RetrievalHit&, const RetrievalHit&) = default;
};

// The artifact hit it cites, without the score.
struct ChatCitation {
  std::string artifact_id;
  std::string artifact_type;
  std::optional<std::string> logical_key;
  std::string snippet;
  std::string path;
  std::vector<std::string> scope;

  boost::json::value to_json() const;
  static ChatCitation from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatCitation&, const ChatCitation&) = default;
};

struct ChatAnswer {
  std::optional<std::string> binding_id;
  std::string question;
  std::string answer;                   // numbered references: artifacts first, then memories
  std::vector<ChatCitation> citations;  // the k-th is reference [k]
  std::vector<RetrievalHit> hits;       // best first
  std::vector<MemorySearchHit> memory_hits;

  boost::json::value to_json() const;
  static ChatAnswer from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const ChatAnswer&, const ChatAnswer&) = default;
};

}  // namespace job
