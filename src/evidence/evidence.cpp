// Reading dossiers from JSON, the content rules and the quality receipt.
#include "evidence/evidence.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include "internal/jsonx/record.hpp"

namespace evidence {

namespace {

using Path = std::vector<json::PathElement>;

// Being noreturn, it lets read_int32 use it as a guard: the code after each call may assume the
// check passed.
[[noreturn]] void decode_fail(const Path& path, std::string message) {
  throw json::DecodeError(std::move(message), path);
}

// A JSON number as a 32-bit integer, a fraction truncated toward zero.
std::int32_t read_int32(const json::value& v, const Path& path) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // The JSON value keeps signed, unsigned and floating numbers apart, so each form gets its own
  // range check before it is narrowed.
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    if (n < lo || n > hi) decode_fail(path, std::string(json::kIntOverflow));
    return static_cast<std::int32_t>(n);
  }
  if (v.is_uint64()) {
    // An unsigned value cannot fall below the range, so only the upper bound is tested.
    if (v.get_uint64() > static_cast<std::uint64_t>(hi)) decode_fail(path, std::string(json::kIntOverflow));
    return static_cast<std::int32_t>(v.get_uint64());
  }
  // Turns away non-numbers as well as NaN and the infinities, which would otherwise slip past or
  // confuse the range check below.
  if (!v.is_double() || !std::isfinite(v.get_double()))
    decode_fail(path, std::string(json::kIntExpectedNumber));
  // Truncating before the range check lets 2147483647.9 through as 2147483647, while 3000000000.0
  // overflows. Likewise 2.9 reads as 2 and -0.5 as 0.
  double d = std::trunc(v.get_double());
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi))
    decode_fail(path, std::string(json::kIntOverflow));
  // The bounds were checked on the truncated value, so this conversion is always defined.
  return static_cast<std::int32_t>(d);
}

// True for empty text too. Only these four bytes count as blank, so a no-break space is content.
// The book checks trim the same set, which keeps both views of an empty reference in step.
bool blank(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

// Returns its argument unchanged; it is there because Via pairs a writer with a reader, and only
// the reading side needs special care.
std::int32_t write_int32(std::int32_t n) { return n; }

// A count's JSON form: written as a number, read by read_int32 (truncated first, then range-checked).
using Int32 = internal::jsonx::Via<write_int32, read_int32>;

}  // namespace

}  // namespace evidence

namespace internal::jsonx {

JSONX_RECORD_FORM(evidence::EvidencePolicy, field<evidence::Int32>("minimum_sources", &R::minimum_sources),
                  field<evidence::Int32>("minimum_primary_sources", &R::minimum_primary_sources),
                  field<evidence::Int32>("minimum_evidence_per_claim", &R::minimum_evidence_per_claim),
                  field("require_open_questions", &R::require_open_questions));
// Decides which absent field is named when several are missing: the first in this list, whatever
// the order of the form above. A policy lacking everything is reported as missing
// require_open_questions.
JSONX_MISSING_ORDER(evidence::EvidencePolicy, "require_open_questions", "minimum_sources",
                    "minimum_primary_sources", "minimum_evidence_per_claim");

JSONX_RECORD_FORM(evidence::EvidenceSource, field("source_id", &R::source_id), field("locator", &R::locator),
                  field("authority_class", &R::authority_class), field("retrieved_at", &R::retrieved_at),
                  field("artifact_ref", &R::artifact_ref));
// With both artifact_ref and retrieved_at absent, retrieved_at is the one reported.
JSONX_MISSING_ORDER(evidence::EvidenceSource, "source_id", "retrieved_at", "locator", "authority_class",
                    "artifact_ref");

JSONX_RECORD_FORM(evidence::EvidenceClaim, field("claim_id", &R::claim_id), field("statement", &R::statement),
                  field("source_ids", &R::source_ids), field("confidence", &R::confidence));
// A claim holding nothing but claim_id is reported as missing statement.
JSONX_MISSING_ORDER(evidence::EvidenceClaim, "statement", "source_ids", "confidence", "claim_id");

JSONX_RECORD_FORM(evidence::EvidenceDossier, field("contract_id", &R::contract_id),
                  field("task_id", &R::task_id), field("question", &R::question), field("policy", &R::policy),
                  field("sources", &R::sources), field("claims", &R::claims),
                  field("open_questions", &R::open_questions),
                  field("output_artifacts", &R::output_artifacts));
// A dossier without task_id and claims is reported as missing task_id, as that name comes first
// here.
JSONX_MISSING_ORDER(evidence::EvidenceDossier, "task_id", "sources", "question", "policy", "output_artifacts",
                    "open_questions", "contract_id", "claims");

// The order of the fields is the order of the keys in the written receipt. The receipt is written
// but not read here, so it has no order for missing fields.
JSONX_RECORD_FORM(evidence::EvidenceQualityReceipt, field("contract_id", &R::contract_id),
                  field("task_id", &R::task_id), field("accepted", &R::accepted),
                  field("source_count", &R::source_count),
                  field("primary_source_count", &R::primary_source_count),
                  field("claim_count", &R::claim_count), field("blockers", &R::blockers),
                  field("output_artifacts", &R::output_artifacts));

}  // namespace internal::jsonx

namespace evidence {

JSONX_RECORD_WRITERS(EvidenceQualityReceipt)
JSONX_RECORD_READERS(EvidencePolicy, EvidenceSource, EvidenceClaim, EvidenceDossier)

bool source_exists(const std::vector<EvidenceSource>& sources, std::string_view source_id) {
  // Ids are compared byte for byte without trimming, so a citation of " s1" does not find the
  // source "s1".
  for (const EvidenceSource& s : sources)
    if (s.source_id == source_id) return true;
  return false;
}

EvidenceQualityReceipt receipt_with_blockers(const EvidenceQualityReceipt& receipt,
                                             std::vector<std::string> blockers) {
  EvidenceQualityReceipt out = receipt;
  out.blockers = std::move(blockers);
  // Read from the copy's own list, since the parameter has been moved from by this point.
  out.accepted = out.blockers.empty();
  return out;
}

// Each rule adds its blocker and the checks go on, so one receipt shows the failures together.
// Their order follows the order of the checks, and the tests compare it exactly.
EvidenceQualityReceipt validate_dossier(const EvidenceDossier& d) {
  std::vector<std::string> blockers;
  const EvidencePolicy& policy = d.policy;
  if (d.contract_id != "ostrane.evidence-dossier.v1")
    blockers.emplace_back("unsupported evidence dossier contract");
  if (blank(d.task_id) || blank(d.question)) blockers.emplace_back("task identity and question are required");
  // Several bad thresholds still give a single blocker. Zero is allowed for primary sources but
  // not for the other two. The thresholds are used below even when they are invalid.
  if (policy.minimum_sources < 1 || policy.minimum_primary_sources < 0 ||
      policy.minimum_evidence_per_claim < 1)
    blockers.emplace_back("evidence policy thresholds are invalid");
  std::int64_t primary = 0;
  for (const EvidenceSource& s : d.sources)
    if (s.authority_class == "primary") ++primary;
  // Signed, so that a negative threshold compares as negative; against an unsigned size it would
  // turn into a huge number.
  const auto sources = static_cast<std::int64_t>(d.sources.size());
  if (sources < policy.minimum_sources) blockers.emplace_back("source count is below policy minimum");
  if (primary < policy.minimum_primary_sources)
    blockers.emplace_back("primary source count is below policy minimum");
  if (d.claims.empty()) blockers.emplace_back("dossier has no claims");
  if (d.output_artifacts.empty()) blockers.emplace_back("dossier has no output artifacts");
  // Only the length of the list matters: a list holding one empty string passes.
  if (policy.require_open_questions && d.open_questions.empty())
    blockers.emplace_back("dossier does not declare remaining information gaps");
  // These messages do not name the source, so the same text appears once for each source that
  // breaks the rule.
  for (const EvidenceSource& s : d.sources) {
    if (blank(s.source_id) || blank(s.locator) || blank(s.retrieved_at) || blank(s.artifact_ref))
      blockers.emplace_back("source records require identity, locator, retrieval time, and artifact");
    // The match is exact. A source marked "Primary" fails here and was also left out of the
    // primary count above.
    if (s.authority_class != "primary" && s.authority_class != "secondary")
      blockers.emplace_back("source authority class must be primary or secondary");
  }
  for (const EvidenceClaim& c : d.claims) {
    if (blank(c.claim_id) || blank(c.statement))
      blockers.emplace_back("claims require identity and statement");
    // Counts the entries as listed, including repeated and unknown ids; unknown ones are reported
    // separately below.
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
  // Cannot exceed the source count, so it fits whenever that one does.
  receipt.primary_source_count = static_cast<std::int32_t>(primary);
  receipt.claim_count = static_cast<std::int32_t>(d.claims.size());
  receipt.output_artifacts = d.output_artifacts;
  // Sets both the blockers and accepted, which keeps the two in agreement.
  return receipt_with_blockers(receipt, std::move(blockers));
}

}  // namespace evidence
