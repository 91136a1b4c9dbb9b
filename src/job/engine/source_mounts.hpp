#pragma once
// Source workspace mounts of a run workspace: the entries "wiki", "raw", "skills", "RESOLVER.md",
// "AGENTS.md" and "tarnwick.jobs.json" of the source workspace are linked into the run workspace under the
// same names, and the outside paths listed under "## Local Repository Follow-Up" in the source's
// raw/bootstrap/SOURCE_HINTS.md are linked under mounted-sources/<mount name> with a MANIFEST.md table.
// Nothing is copied; the links are the whole result, and nothing here fails its caller.
//
// Every run gets its own mounted-sources directory: the source workspace's "mounted-sources" is never
// linked, so links and manifests never land in the source workspace. Both directories are made absolute
// before linking, so a link never points nowhere; a name already present in the run workspace is left
// alone. A hinted path is linked only when it is absolute, exists, and its real path lies neither in the
// suites' .ostrane trees (credentials, logs, the job store) nor in a hidden directory of the user's home:
// those hints are written by models of earlier steps, and the linked paths are open to agents with shell
// and file tools. Refused hints are listed as "missing" and logged.
//
// Mount name of a hinted path: safe_step_file_segment of its base name, "-", and string_hash of the whole
// path as a signed decimal ("/srv/data/repo" gives "repo-1783963983-530171240").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

// The parent run's workspace_dir, else the job's configured workspace, else ".".
std::string source_workspace_dir(const SystemStore& store, const JobDefinition& definition,
                                 const JobRun& run);
std::vector<std::string> source_workspace_mount_names();

platform::Task<void> mount_source_workspace_entries(std::string source_dir, std::string run_dir);
platform::Task<void> create_source_workspace_mount(std::string source_dir, std::string run_dir,
                                                   std::string name);

// The bullets ("- " + path) of the first "## Local Repository Follow-Up" section, trimmed, each once.
std::vector<std::string> source_hint_followup_paths_from_markdown(std::string_view text);
// The text of `<root>/raw/bootstrap/SOURCE_HINTS.md`, opened beneath the root at the moment it is read (no
// link leads out, a FIFO never holds the worker); none when it cannot be read, leads out, is not a regular
// file, is larger than a record file or is not UTF-8 (a cancel still raises).
platform::Task<std::optional<std::string>> read_bootstrap_source_hints(std::string root);
// Those of <source>/raw/bootstrap/SOURCE_HINTS.md; none when it cannot be read.
platform::Task<std::vector<std::string>> source_hint_followup_paths(std::string source_dir);
platform::Task<void> mount_source_hint_followup_entries(std::string source_dir, std::string run_dir);
// Whether a hinted path may be linked (absolute, existing, not into a protected tree); never raises.
platform::Task<bool> source_hint_path_allowed(std::string path, std::vector<std::string> protected_roots);
// Links the path under mounted-sources when it may be linked; never raises.
platform::Task<void> create_external_source_mount(std::string path, std::string run_dir,
                                                  std::vector<std::string> protected_roots);
// The real paths of the suites' .ostrane trees of both directories and the hidden entries of $HOME are
// refused; these are the first two, the home is checked by source_hint_path_allowed itself.
std::vector<std::string> protected_source_hint_roots(std::string_view source_dir, std::string_view run_dir);

std::string source_hint_mount_name(std::string_view path);
std::string source_hint_mounted_relative_path(std::string_view path);
std::string source_hint_mount_manifest_path(std::string_view run_dir);

}  // namespace job
