#pragma once
// Whether a failure is a full file system: "no space left" (ENOSPC) or "quota exceeded" (EDQUOT), raised as
// platform::OsError or as std::system_error. Such a failure mends once space is freed, so what could not be
// saved is worth saving again later; the servers answer it with 507 "Insufficient Storage".

#include <exception>

namespace platform {

bool is_disk_full(std::exception_ptr failure);

}  // namespace platform
