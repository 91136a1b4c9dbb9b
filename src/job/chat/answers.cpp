#include "job/chat/answers.hpp"

namespace job {

namespace {

boost::json::array text_list(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

boost::json::value JobAskParams::to_json() const {
  boost::json::object o;
  o["question"] = question;
  if (binding_id) o["binding_id"] = *binding_id;
  if (artifact_query) o["artifact_query"] = artifact_query->to_json();
  if (max_hits) o["max_hits"] = *max_hits;
  return o;
}

JobAskParams JobAskParams::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "JobAskParams");
  JobAskParams p;
  auto question = r.get<std::string>("question");
  p.binding_id = r.get<std::string>("binding_id");
  p.artifact_query = r.get<ArtifactQuery>("artifact_query");
  p.max_hits = r.get<std::int32_t>("max_hits");
  r.require({"question"});
  p.question = std::move(*question);
  return p;
}

boost::json::value RetrievalHit::to_json() const {
  boost::json::object o;
  o["artifact_id"] = artifact_id;
  o["artifact_type"] = artifact_type;
  if (logical_key) o["logical_key"] = *logical_key;
  o["score"] = score;
  o["snippet"] = snippet;
  o["path"] = path;
  o["scope"] = text_list(scope);
  return o;
}

RetrievalHit RetrievalHit::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "RetrievalHit");
  RetrievalHit h;
  auto artifact_id = r.get<std::string>("artifact_id");
  auto artifact_type = r.get<std::string>("artifact_type");
  h.logical_key = r.get<std::string>("logical_key");
  auto score = r.get<std::int32_t>("score");
  auto snippet = r.get<std::string>("snippet");
  auto content_path = r.get<std::string>("path");
  auto scope = r.get<std::vector<std::string>>("scope");
  r.require({"artifact_id", "artifact_type", "score", "snippet", "path", "scope"});
  h.artifact_id = std::move(*artifact_id);
  h.artifact_type = std::move(*artifact_type);
  h.score = *score;
  h.snippet = std::move(*snippet);
  h.path = std::move(*content_path);
  h.scope = std::move(*scope);
  return h;
}

boost::json::value ChatCitation::to_json() const {
  boost::json::object o;
  o["artifact_id"] = artifact_id;
  o["artifact_type"] = artifact_type;
  if (logical_key) o["logical_key"] = *logical_key;
  o["snippet"] = snippet;
  o["path"] = path;
  o["scope"] = text_list(scope);
  return o;
}

ChatCitation ChatCitation::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "ChatCitation");
  ChatCitation c;
  auto artifact_id = r.get<std::string>("artifact_id");
  auto artifact_type = r.get<std::string>("artifact_type");
  c.logical_key = r.get<std::string>("logical_key");
  auto snippet = r.get<std::string>("snippet");
  auto content_path = r.get<std::string>("path");
  auto scope = r.get<std::vector<std::string>>("scope");
  r.require({"artifact_id", "artifact_type", "snippet", "path", "scope"});
  c.artifact_id = std::move(*artifact_id);
  c.artifact_type = std::move(*artifact_type);
  c.snippet = std::move(*snippet);
  c.path = std::move(*content_path);
  c.scope = std::move(*scope);
  return c;
}

boost::json::value ChatAnswer::to_json() const {
  boost::json::object o;
  if (binding_id) o["binding_id"] = *binding_id;
  o["question"] = question;
  o["answer"] = answer;
  o["citations"] = records_to_json(citations);
  o["hits"] = records_to_json(hits);
  o["memory_hits"] = records_to_json(memory_hits);
  return o;
}

ChatAnswer ChatAnswer::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "ChatAnswer");
  ChatAnswer a;
  a.binding_id = r.get<std::string>("binding_id");
  auto question = r.get<std::string>("question");
  auto answer = r.get<std::string>("answer");
  auto citations = r.get<std::vector<ChatCitation>>("citations");
  auto hits = r.get<std::vector<RetrievalHit>>("hits");
  auto memory_hits = r.get<std::vector<MemorySearchHit>>("memory_hits");
  r.require({"question", "answer", "citations", "hits", "memory_hits"});
  a.question = std::move(*question);
  a.answer = std::move(*answer);
  a.citations = std::move(*citations);
  a.hits = std::move(*hits);
  a.memory_hits = std::move(*memory_hits);
  return a;
}

}  // namespace job
