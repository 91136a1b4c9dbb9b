#pragma once
// What a chat platform is told when a message it delivered could not be taken in. The platform is a remote
// peer that holds no token of the owner, so its answer gives the cause in words and never the path of a
// file of the home (the intake log, its lock); the gateway's log keeps the whole text.

#include <exception>
#include <string>

namespace channels {

// The cause of `failure` for a remote peer: the system's reason for a failed file operation ("No space left
// on device"), without the operation or the path; "another process holds the intake store" for a lock held
// elsewhere; for a file refused as not this user's private regular file, that it is left alone and why;
// "an internal error" for anything else, whose text may name anything.
std::string peer_failure_reason(std::exception_ptr failure);

}  // namespace channels
