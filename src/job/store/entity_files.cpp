#include "job/store/entity_files.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The two-list index files' JSON forms; a missing list is reported second list first.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::DefinitionsIndexFile, field("definitions", &R::definitions),
                  field("workflows", &R::workflows));
JSONX_MISSING_ORDER(job::DefinitionsIndexFile, "workflows", "definitions");

JSONX_RECORD_FORM(job::RunsIndexFile, field("runs", &R::runs), field("steps", &R::steps));
JSONX_MISSING_ORDER(job::RunsIndexFile, "steps", "runs");

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(DefinitionsIndexFile, RunsIndexFile)

}  // namespace job
