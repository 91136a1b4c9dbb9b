/*
 * Maps the chat question, hit, citation and answer records to JSON. The record forms list each
 * member under its key, and the codecs at the end rely on those forms for the to_json and
 * from_json that the header declares. A member added to one of the structs needs its field here as
 * well, at the place where its key should be written.
 */
#include "job/chat/answers.hpp"

#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The chat records' JSON forms, members in write order; a missing required member is reported in the same
// order.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::JobAskParams, field("question", &R::question), field("binding_id", &R::binding_id),
                  field("artifact_query", &R::artifact_query), field("max_hits", &R::max_hits));

JSONX_RECORD_FORM(job::RetrievalHit, field("artifact_id", &R::artifact_id),
                  field("artifact_type", &R::artifact_type), field("logical_key", &R::logical_key),
                  field("score", &R::score), field("snippet", &R::snippet), field("path", &R::path),
                  field("scope", &R::scope));

JSONX_RECORD_FORM(job::ChatCitation, field("artifact_id", &R::artifact_id),
                  field("artifact_type", &R::artifact_type), field("logical_key", &R::logical_key),
                  field("snippet", &R::snippet), field("path", &R::path), field("scope", &R::scope));

// The citations and hits nest records whose own forms stand above.
JSONX_RECORD_FORM(job::ChatAnswer, field("binding_id", &R::binding_id), field("question", &R::question),
                  field("answer", &R::answer), field("citations", &R::citations), field("hits", &R::hits),
                  field("memory_hits", &R::memory_hits));

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(JobAskParams, RetrievalHit, ChatCitation, ChatAnswer)

}  // namespace job
