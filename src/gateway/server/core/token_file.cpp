/*
 * Finds, reads and replaces the gateway's token file, and makes the random token that goes in it.
 * A read ends in one of three ways: a token, a reason the file was passed over, or an empty result
 * when there is nothing to report. The reading itself blocks, so the coroutine hands it to
 * platform::run_blocking; the write blocks its caller. Both share kTokenName, so the name opened
 * beneath the folder and the name in the printed path stay the same.
 */
#include "gateway/server/core/token_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/private_folder.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/rand/rand.hpp"

namespace gateway::server {

namespace {

constexpr const char* kTokenName = "token";

// The mask keeps the permission bits and the three special bits. The longest result, "07777",
// needs six bytes with its terminator, so eight are enough; mode 0644 prints as "0644".
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

GatewayTokenFile passed_over(const std::string& file, const std::string& why, const std::string& fix) {
  GatewayTokenFile out;
  out.passed_over = file + " is left alone: " + why + (fix.empty() ? std::string() : "; " + fix);
  out.why = why;
  return out;
}

// The token file's answer, read on a worker thread: the folder and the file opened beneath the checked way,
// never by a path again.
GatewayTokenFile read_token_file_now(const std::string& home) {
  const std::string file = gateway_token_file(home);
  GatewayTokenFile out;
  try {
    const auto folder = trelmont::fsx::open_product_folder(home, "tarnwick", {"gateway"}, false);
    struct stat st{};
    // A folder there (not followed if a link) is named with what fixes it, as the gateway's start names it.
    if (::fstatat(folder.fd(), kTokenName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      GatewayTokenFile folder_there = passed_over(file, folder_at_token_file(file), "");
      // passed_over() put the long text, fix included, in `why`; it is replaced here because `why`
      // holds the bare reason.
      folder_there.why = "it is a folder, not a token file";
      return folder_there;
    }
    auto opened = folder.open_record(kTokenName, O_RDONLY, 0600, false, &st);
    if (!S_ISREG(st.st_mode)) return passed_over(file, "it is not a regular file", "");
    // One bit for group or others is enough to refuse: 0644 & 0077 is 0044, while 0600 gives 0.
    if ((st.st_mode & 0077) != 0)
      return passed_over(file, "group or other users can read it (mode " + octal_mode(st.st_mode) + ")",
                         "chmod 600 " + trelmont::fsx::shell_word(file) + " fixes it");
    const std::string bytes = trelmont::fsx::read_descriptor_with_status(
        opened.fd(), file, trelmont::fsx::bounds::kSettingsFileBytes, st);
    if (!platform::utf::is_valid(bytes))
      return passed_over(file, "it does not read as text (it is not UTF-8)",
                         "the gateway writes a new token there when it starts");
    std::string token = platform::utf::trimmed(bytes);
    // A file holding only blanks leaves `token` unset and gives no reason, just as a missing file
    // does.
    if (!token.empty()) out.token = std::move(token);
  } catch (const trelmont::fsx::RefusedEntry& e) {
    // A token file others may write is one they may read too: the same fix.
    if (e.path().ends_with(std::string("/") + kTokenName) && e.reason().starts_with("group or other users"))
      return passed_over(file, e.reason(), "chmod 600 " + trelmont::fsx::shell_word(file) + " fixes it");
    // Other refusals keep the exception's own words, since the chmod advice fits only the token
    // file's mode.
    out.passed_over = e.text();
    out.why = e.reason();
  } catch (const platform::OsError& e) {
    // A missing file (or folder) holds no token; anything else is told.
    if (e.code() != ENOENT) return passed_over(file, e.text(), "");
  }
  return out;
}

}  // namespace

std::string generate_token() {
  auto bytes = trelmont::rand::bytes(32);
  return platform::digest::base64_encode(std::string(bytes.begin(), bytes.end()));
}

std::string folder_at_token_file(const std::string& file) {
  return "it is a folder, not a token file; removing it (rmdir " + trelmont::fsx::shell_word(file) +
         ") or starting the gateway with another --home fixes it";
}

std::string gateway_token_file(const std::string& home) {
  const auto suite = trelmont::ostrane::suite_root_for_workspace_root(home);
  return trelmont::ostrane::product_dir(suite, "tarnwick") + "/gateway/" + kTokenName;
}

platform::Task<GatewayTokenFile> read_gateway_token_file(std::string home) {
  // Capturing `home` by reference works because it is a by-value parameter: it lives in this
  // coroutine's frame, which stays until the awaited work ends.
  co_return co_await platform::run_blocking([&] { return read_token_file_now(home); });
}

void write_gateway_token_file(const trelmont::fsx::PrivateFolder& gateway, const std::string& token) {
  trelmont::fsx::replace_at(gateway.fd(), kTokenName, token, 0600, gateway.full(kTokenName));
}

}  // namespace gateway::server
