#pragma once
// Evidence dossiers: the record a research task leaves behind (its question, the quality policy it promises,
// the sources it consulted with a stored copy of each in a book, the claims they support, the open questions
// and the artifacts), the content rules every dossier must pass, the checks of the stored copies against the
// book, and the quality receipt that reports the outcome.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace evidence {

namespace json = platform::json;

struct EvidencePolicy {
  std::int32_t minimum_sources = 0;
  std::int32_t minimum_primary_sources = 0;
  std::int32_t minimum_evidence_per_claim = 0;
  bool require_open_questions = false;

  // Raises json::DecodeError (path and message) for a value that is not a well-formed policy.
  static EvidencePolicy from_json(const json::value& v, const std::vector<json::PathElement>& path = {});
};

struct EvidenceSource {
  std::string source_id;
  std::string locator;
  std::string authority_class;
  std::string retrieved_at;
  std::string artifact_ref;

  static EvidenceSource from_json(const json::value& v, const std::vector<json::PathElement>& path = {});
};

struct EvidenceClaim {
  std::string claim_id;
  std::string statement;
  std::vector<std::string> source_ids;
  std::string confidence;

  static EvidenceClaim from_json(const json::value& v, const std::vector<json::PathElement>& path = {});
};

struct EvidenceDossier {
  std::string contract_id;
  std::string task_id;
  std::string question;
  EvidencePolicy policy;
  std::vector<EvidenceSource> sources;
  std::vector<EvidenceClaim> claims;
  std::vector<std::string> open_questions;
  std::vector<std::string> output_artifacts;

  static EvidenceDossier from_json(const json::value& v, const std::vector<json::PathElement>& path = {});
};

struct EvidenceQualityReceipt {
  std::string contract_id;
  std::string task_id;
  bool accepted = false;
  std::int32_t source_count = 0;
  std::int32_t primary_source_count = 0;
  std::int32_t claim_count = 0;
  std::vector<std::string> blockers;
  std::vector<std::string> output_artifacts;

  // The eight keys in their fixed order.
  json::value to_json() const;
};

// Applies the content rules; never fails. `accepted` is true exactly when no rule failed.
EvidenceQualityReceipt validate_dossier(const EvidenceDossier& dossier);
// The receipt with `blockers` replaced and `accepted` recomputed from them.
EvidenceQualityReceipt receipt_with_blockers(const EvidenceQualityReceipt& receipt,
                                             std::vector<std::string> blockers);
// Whether some source has exactly this source_id.
bool source_exists(const std::vector<EvidenceSource>& sources, std::string_view source_id);

// Whether a segment of the reference, backslashes counted as separators, is exactly "..".
bool has_parent_escape(std::string_view ref);
// The content rules plus the book checks: the book root exists and resolves, and every stored copy is named
// by a relative path without parent segments, exists and resolves inside the book (links followed). Raises
// the file-system error of an existence test that fails for another reason than absence.
platform::Task<EvidenceQualityReceipt> validate_dossier_in_workspace(EvidenceDossier dossier,
                                                                     std::string book_root);

}  // namespace evidence
