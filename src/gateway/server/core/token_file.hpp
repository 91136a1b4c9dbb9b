#pragma once
// The gateway's token file: <home>/.ostrane/products/tarnwick/gateway/token, where the gateway keeps the
// access token it made when the configuration gives none, and where its own client commands find it.
//
// The file is read and written beneath its checked folder (trelmont::fsx::PrivateFolder): read through the
// descriptor that was checked, written by an atomic replace in that folder at 0600. A token is taken only
// from a regular file of this user that no group or other user can read (one that others could read may
// have leaked) and whose bytes are UTF-8 text; a file that is there and is not used says why, naming the
// file and what fixes it.

#include <optional>
#include <string>

#include "platform/loop/async.hpp"

namespace trelmont::fsx {
class PrivateFolder;
}

namespace gateway::server {

// A new access token: 32 bytes of the system's random source in standard Base64 (44 characters).
std::string generate_token();

// The token file's path below the home `home`.
std::string gateway_token_file(const std::string& home);

// Why a folder at the token file's path `file` is no token file, and what fixes it: "it is a folder, not a
// token file; removing it (rmdir <file>) or starting the gateway with another --home fixes it". The
// gateway's start refuses such a folder in these words, and a client command names it in them.
std::string folder_at_token_file(const std::string& file);

// What the token file gives: its token (trimmed), else, for a file that is there but is not used, why
// (`passed_over`: one line naming the file, what is wrong and its fix). Both empty for a missing or empty
// file.
struct GatewayTokenFile {
  std::optional<std::string> token;
  std::string passed_over;
  std::string why;  // what is wrong with the file, alone ("group or other users can read it (mode 0644)")
};
platform::Task<GatewayTokenFile> read_gateway_token_file(std::string home);

// Writes `token` as the token file beneath `gateway` (the checked folder that holds it): a new file of mode
// 0600 renamed over whatever is there. Blocking.
void write_gateway_token_file(const trelmont::fsx::PrivateFolder& gateway, const std::string& token);

}  // namespace gateway::server
