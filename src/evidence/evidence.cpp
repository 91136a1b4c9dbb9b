// Reading dossiers from JSON, the content rules and the quality receipt.
#include "evidence/evidence.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>

namespace evidence {

namespace {

using Path = std::vector<json::PathElement>;

Path with(const Path& path, json::PathElement element) {
  Path out = path;
  out.push_back(std::move(element));
  return out;
}

[[noreturn]] void decode_fail(const Path& path, std::string message) {
  throw json::DecodeError(std::move(message), path);
}

const json::object& record_object(const json::value& v, const Path& path, std::string_view type) {
  if (!v.is_object()) decode_fail(path, json::expected_object(type));
  return v.get_object();
}

std::string read_string(const json::value& v, const Path& path) {
  if (!v.is_string()) decode_fail(path, std::string(json::kExpectedString));
  return std::string(v.get_string());
}

std::vector<std::string> read_strings(const json::value& v, const Path& path) {
  if (!v.is_array()) decode_fail(path, std::string(json::kExpectedArray));
  std::vector<std::string> out;
  const json::array& a = v.get_array();
  for (std::size_t i = 0; i < a.size(); ++i) out.push_back(read_string(a[i], with(path, i)));
  return out;
}

// A JSON number as a 32-bit integer, a fraction truncated toward zero.
std::int32_t read_int32(const json::value& v, const Path& path) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    if (n < lo || n > hi) decode_fail(path, std::string(json::kIntOverflow));
    return static_cast<std::int32_t>(n);
  }
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(hi)) decode_fail(path, std::string(json::kIntOverflow));
    return static_cast<std::int32_t>(v.get_uint64());
  }
  if (!v.is_double() || !std::isfinite(v.get_double()))
    decode_fail(path, std::string(json::kIntExpectedNumber));
  double d = std::trunc(v.get_double());
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
    decode_fail(path, std::string(json::kIntOverflow));
  return static_cast<std::int32_t>(d);
}

bool read_bool(const json::value& v, const Path& path) {
  if (!v.is_bool()) decode_fail(path, "Bool::from_json: expected boolean");
  return v.get_bool();
}

// Reads the present keys in field order (a wrongly typed one fails at once); afterwards the first missing key
// in `missing_order` fails.
class Reader {
 public:
  Reader(const json::object& members, const Path& path) : members_(members), path_(path) {}

  template <class F>
  void field(std::string_view key, F&& read) {
    if (const json::value* v = members_.if_contains(key))
      read(*v, with(path_, std::string(key)));
    else
      missing_.emplace_back(key);
  }

  void finish(std::initializer_list<std::string_view> missing_order) const {
    for (std::string_view key : missing_order)
      for (const std::string& m : missing_)
        if (m == key) decode_fail(path_, json::missing_field(key));
  }

 private:
  const json::object& members_;
  const Path& path_;
  std::vector<std::string> missing_;
};

bool blank(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

json::array string_array(const std::vector<std::string>& list) {
  return json::array(list.begin(), list.end());
}

}  // namespace

EvidencePolicy EvidencePolicy::from_json(const json::value& v, const Path& path) {
  Reader r(record_object(v, path, "EvidencePolicy"), path);
  EvidencePolicy p;
  r.field("minimum_sources",
          [&](const json::value& x, const Path& at) { p.minimum_sources = read_int32(x, at); });
  r.field("minimum_primary_sources",
          [&](const json::value& x, const Path& at) { p.minimum_primary_sources = read_int32(x, at); });
  r.field("minimum_evidence_per_claim",
          [&](const json::value& x, const Path& at) { p.minimum_evidence_per_claim = read_int32(x, at); });
  r.field("require_open_questions",
          [&](const json::value& x, const Path& at) { p.require_open_questions = read_bool(x, at); });
  r.finish(
      {"require_open_questions", "minimum_sources", "minimum_primary_sources", "minimum_evidence_per_claim"});
  return p;
}

EvidenceSource EvidenceSource::from_json(const json::value& v, const Path& path) {
  Reader r(record_object(v, path, "EvidenceSource"), path);
  EvidenceSource s;
  r.field("source_id", [&](const json::value& x, const Path& at) { s.source_id = read_string(x, at); });
  r.field("locator", [&](const json::value& x, const Path& at) { s.locator = read_string(x, at); });
  r.field("authority_class",
          [&](const json::value& x, const Path& at) { s.authority_class = read_string(x, at); });
  r.field("retrieved_at", [&](const json::value& x, const Path& at) { s.retrieved_at = read_string(x, at); });
  r.field("artifact_ref", [&](const json::value& x, const Path& at) { s.artifact_ref = read_string(x, at); });
  r.finish({"source_id", "retrieved_at", "locator", "authority_class", "artifact_ref"});
  return s;
}

EvidenceClaim EvidenceClaim::from_json(const json::value& v, const Path& path) {
  Reader r(record_object(v, path, "EvidenceClaim"), path);
  EvidenceClaim c;
  r.field("claim_id", [&](const json::value& x, const Path& at) { c.claim_id = read_string(x, at); });
  r.field("statement", [&](const json::value& x, const Path& at) { c.statement = read_string(x, at); });
  r.field("source_ids", [&](const json::value& x, const Path& at) { c.source_ids = read_strings(x, at); });
  r.field("confidence", [&](const json::value& x, const Path& at) { c.confidence = read_string(x, at); });
  r.finish({"statement", "source_ids", "confidence", "claim_id"});
  return c;
}

EvidenceDossier EvidenceDossier::from_json(const json::value& v, const Path& path) {
  Reader r(record_object(v, path, "EvidenceDossier"), path);
  EvidenceDossier d;
  r.field("contract_id", [&](const json::value& x, const Path& at) { d.contract_id = read_string(x, at); });
  r.field("task_id", [&](const json::value& x, const Path& at) { d.task_id = read_string(x, at); });
  r.field("question", [&](const json::value& x, const Path& at) { d.question = read_string(x, at); });
  r.field("policy",
          [&](const json::value& x, const Path& at) { d.policy = EvidencePolicy::from_json(x, at); });
  r.field("sources", [&](const json::value& x, const Path& at) {
    if (!x.is_array()) decode_fail(at, std::string(json::kExpectedArray));
    const json::array& a = x.get_array();
    for (std::size_t i = 0; i < a.size(); ++i)
      d.sources.push_back(EvidenceSource::from_json(a[i], with(at, i)));
  });
  r.field("claims", [&](const json::value& x, const Path& at) {
    if (!x.is_array()) decode_fail(at, std::string(json::kExpectedArray));
    const json::array& a = x.get_array();
    for (std::size_t i = 0; i < a.size(); ++i)
      d.claims.push_back(EvidenceClaim::from_json(a[i], with(at, i)));
  });
  r.field("open_questions",
          [&](const json::value& x, const Path& at) { d.open_questions = read_strings(x, at); });
  r.field("output_artifacts",
          [&](const json::value& x, const Path& at) { d.output_artifacts = read_strings(x, at); });
  r.finish({"task_id", "sources", "question", "policy", "output_artifacts", "open_questions", "contract_id",
            "claims"});
  return d;
}

json::value EvidenceQualityReceipt::to_json() const {
  json::object o;
  o["contract_id"] = contract_id;
  o["task_id"] = task_id;
  o["accepted"] = accepted;
  o["source_count"] = source_count;
  o["primary_source_count"] = primary_source_count;
  o["claim_count"] = claim_count;
  o["blockers"] = string_array(blockers);
  o["output_artifacts"] = string_array(output_artifacts);
  return o;
}

bool source_exists(const std::vector<EvidenceSource>& sources, std::string_view source_id) {
  for (const EvidenceSource& s : sources)
    if (s.source_id == source_id) return true;
  return false;
}

EvidenceQualityReceipt receipt_with_blockers(const EvidenceQualityReceipt& receipt,
                                             std::vector<std::string> blockers) {
  EvidenceQualityReceipt out = receipt;
  out.blockers = std::move(blockers);
  out.accepted = out.blockers.empty();
  return out;
}

EvidenceQualityReceipt validate_dossier(const EvidenceDossier& d) {
  std::vector<std::string> blockers;
  const EvidencePolicy& policy = d.policy;
  if (d.contract_id != "ostrane.evidence-dossier.v1")
    blockers.emplace_back("unsupported evidence dossier contract");
  if (blank(d.task_id) || blank(d.question)) blockers.emplace_back("task identity and question are required");
  if (policy.minimum_sources < 1 || policy.minimum_primary_sources < 0 ||
      policy.minimum_evidence_per_claim < 1)
    blockers.emplace_back("evidence policy thresholds are invalid");
  std::int64_t primary = 0;
  for (const EvidenceSource& s : d.sources)
    if (s.authority_class == "primary") ++primary;
  const auto sources = static_cast<std::int64_t>(d.sources.size());
  if (sources < policy.minimum_sources) blockers.emplace_back("source count is below policy minimum");
  if (primary < policy.minimum_primary_sources)
    blockers.emplace_back("primary source count is below policy minimum");
  if (d.claims.empty()) blockers.emplace_back("dossier has no claims");
  if (d.output_artifacts.empty()) blockers.emplace_back("dossier has no output artifacts");
  if (policy.require_open_questions && d.open_questions.empty())
    blockers.emplace_back("dossier does not declare remaining information gaps");
  for (const EvidenceSource& s : d.sources) {
    if (blank(s.source_id) || blank(s.locator) || blank(s.retrieved_at) || blank(s.artifact_ref))
      blockers.emplace_back("source records require identity, locator, retrieval time, and artifact");
    if (s.authority_class != "primary" && s.authority_class != "secondary")
      blockers.emplace_back("source authority class must be primary or secondary");
  }
  for (const EvidenceClaim& c : d.claims) {
    if (blank(c.claim_id) || blank(c.statement))
      blockers.emplace_back("claims require identity and statement");
    if (static_cast<std::int64_t>(c.source_ids.size()) < policy.minimum_evidence_per_claim)
      blockers.push_back("claim " + c.claim_id + " has insufficient evidence");
    for (const std::string& id : c.source_ids)
      if (!source_exists(d.sources, id))
        blockers.push_back("claim " + c.claim_id + " cites unknown source " + id);
  }
  EvidenceQualityReceipt receipt;
  receipt.contract_id = "ostrane.evidence-quality-receipt.v1";
  receipt.task_id = d.task_id;
  // The counts are of arrays read from one document, far below the 32-bit range in any file this reads.
  receipt.source_count = static_cast<std::int32_t>(d.sources.size());
  receipt.primary_source_count = static_cast<std::int32_t>(primary);
  receipt.claim_count = static_cast<std::int32_t>(d.claims.size());
  receipt.output_artifacts = d.output_artifacts;
  return receipt_with_blockers(receipt, std::move(blockers));
}

}  // namespace evidence
