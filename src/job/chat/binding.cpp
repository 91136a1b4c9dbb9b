#include "job/chat/binding.hpp"

#include "internal/jsonx/record.hpp"

// A chat binding's JSON form, members in write order; `missing_order` is the order in which a missing
// required member is reported.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::ChatBinding, field("id", &R::id), field("title", &R::title),
                  field("artifact_query", &R::artifact_query), field("scope", &R::scope),
                  field("created_at", &R::created_at), field("updated_at", &R::updated_at));
JSONX_MISSING_ORDER(job::ChatBinding, "updated_at", "scope", "id", "created_at", "artifact_query");

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(ChatBinding)

}  // namespace job
