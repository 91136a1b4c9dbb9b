#include "job/store/entity_files.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The two-list index files' JSON forms; a missing list is reported second list first.
namespace internal::jsonx {

template <>
struct RecordForm<job::DefinitionsIndexFile> {
  using R = job::DefinitionsIndexFile;
  static constexpr std::string_view name = "DefinitionsIndexFile";
  static constexpr auto fields =
      std::tuple{field("definitions", &R::definitions), field("workflows", &R::workflows)};
  static constexpr std::array<std::string_view, 2> missing_order{"workflows", "definitions"};
};

template <>
struct RecordForm<job::RunsIndexFile> {
  using R = job::RunsIndexFile;
  static constexpr std::string_view name = "RunsIndexFile";
  static constexpr auto fields = std::tuple{field("runs", &R::runs), field("steps", &R::steps)};
  static constexpr std::array<std::string_view, 2> missing_order{"steps", "runs"};
};

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(DefinitionsIndexFile, RunsIndexFile)

}  // namespace job
