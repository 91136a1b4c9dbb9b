#pragma once
// Atomic replacement of one entry of an open directory: the bytes go to a new temporary file created in that
// same directory (through its descriptor), which is flushed and then renamed over the entry with renameat,
// so neither the temporary nor the rename can be steered into another directory by a name swapped on the
// way. Temporaries are named as write_atomic names them ("." + name + "." + pid + "." + counter + ".tmp").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trelmont::fsx {

// Creates a new temporary file for `name` in the directory `dir_fd`, named as above and opened for writing
// (O_EXCL, no link followed) with `mode`; its name goes to `temp_name`. An entry left by an earlier process
// of the same id is passed over for the next name. `shown` names the target in errors (OsError "open").
int create_temporary_at(int dir_fd, const std::string& name, std::uint32_t mode, std::string& temp_name,
                        const std::string& shown);

// Replaces `name` in the directory `dir_fd` with `bytes`. The new file gets exactly the permission bits
// `mode` when given (the file-creation mask does not narrow them), else 0644 less the mask. `shown` names
// the target in errors. Raises
// platform::OsError naming the failed call; the temporary is removed and the entry left as it was.
void replace_at(int dir_fd, const std::string& name, std::string_view bytes,
                std::optional<std::uint32_t> mode, const std::string& shown);

}  // namespace trelmont::fsx
