#pragma once
// How busy the machine is at this moment, for the worker pool's watch (async.cpp): a thread that watches for
// the other side's next step holds a core while it looks, which pays only where a core was free.

#include <optional>
#include <string_view>

namespace platform {

// The count of threads runnable on the machine (those running among them) in the text of /proc/loadavg
// ("0.20 0.15 0.10 3/412 9876": the fourth field's number before the slash); none when the text holds no
// such count.
std::optional<long> runnable_in_loadavg(std::string_view text);

// The count of threads runnable on the machine now, the caller among them, read from /proc/loadavg; none
// when it cannot be read.
std::optional<long> runnable_threads_now() noexcept;

}  // namespace platform
