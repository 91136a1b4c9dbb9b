#pragma once
// Names of job-store files: the default store root of a workspace, the file-name segment of a step id, and
// the check that an id used as one path component cannot lead out of its directory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace job {

// The default store root for a workspace: .ostrane/products/tarnwick/jobs under the workspace's suite root.
std::string tarnwick_jobs_root(std::string_view workspace_root);

// The fixed 32-bit hash of a text over its UTF-16 code units, read as signed: "abc" gives -771846975, the
// empty text 46947589. Names derived from it are stored, so the rule never changes.
std::int32_t string_hash(std::string_view text);

// The file-name segment of a step id: a slug of at most 48 units (ASCII letters lower-cased and digits kept,
// every run of other characters one "-", "-" trimmed at both ends, "step" when empty), "-", and the decimal
// absolute value of a fixed 32-bit hash of the unchanged id over its UTF-16 code units. "abc" gives
// "abc-771846975". Stored step files carry these names, so the rule never changes. Also used for analysis
// outputs, tool-call journals, provider-task files and mount names.
std::string safe_step_file_segment(std::string_view step_id);

// Raised when an id cannot serve as one path component of the store.
class InvalidStoreId : public platform::Failure {
 public:
  InvalidStoreId(std::string_view what, std::string_view id, std::string_view reason);
};

// Refuses (InvalidStoreId) an id that is empty, "." or "..", holds "/" or a NUL character, or equals one of
// `reserved` (the fixed entry names of the directory it goes into). `what` names the id in the message
// ("run id").
void check_path_component(std::string_view what, std::string_view id,
                          std::span<const std::string_view> reserved = {});

// The fixed entries directly under the store root. A directory placed in the root under an id (for example
// a run workspace in the default product directory) must not take one of these names.
std::span<const std::string_view> store_root_entry_names();

}  // namespace job
