#include "cmd/main/evidence/evidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "cmd/main/flow_adapter/flow_adapter.hpp"
#include "cmd/main/main.hpp"
#include "evidence/evidence.hpp"
#include "platform/error.hpp"
#include "platform/text/shown.hpp"
#include "tarnwick/tarnwick.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/open.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace cmd::main::evidence {

namespace {

std::string error_text(const platform::Error& e) {
  if (const auto* failure = dynamic_cast<const platform::Failure*>(&e)) return failure->message();
  return e.text();
}

// Writes the receipt by renaming a flushed temporary of its directory over `path` (through the directory's
// descriptor): whatever the name held is replaced, a symbolic link as the link itself, so a link planted
// there never leads the write to its target. An existing regular file keeps its permission bits; a new
// receipt gets 0644 less the file-creation mask.
void write_receipt(const std::string& path, std::string_view bytes) {
  std::string dir = trelmont::pathx::dirname(path);
  std::string name(trelmont::pathx::basename(path));
  if (name.empty() || name == "." || name == "..") throw platform::OsError(EISDIR, "open", path);
  int fd = trelmont::fsx::open_directory(dir.empty() ? "." : dir);
  if (fd < 0) throw platform::OsError(errno, "open", dir);
  trelmont::fsx::File directory(fd);
  std::optional<std::uint32_t> mode;
  struct stat st{};
  if (::fstatat(directory.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  trelmont::fsx::replace_at(directory.fd(), name, bytes, mode, path);
}

}  // namespace

platform::Task<void> start(cmd::main::argument::Args in) {
  constexpr std::string_view kUsage =
      "Usage: tarnwick evidence validate <book-root> <dossier.json> <receipt.json>\n"
      "\n"
      "Checks the dossier against the book's stored sources, writes the receipt and prints it.";
  const std::vector<std::string> args = argument::check_options(in, "tarnwick evidence", kUsage, {}).words;
  if (args.empty() || (args.size() == 1 && args[0] == "help")) {
    print_line(std::string(kUsage));
    co_return;
  }
  if (args[0] != "validate") argument::refuse_word("tarnwick evidence", args[0]);
  if (args.size() < 4) {
    constexpr const char* kOperands[] = {"a book root", "a dossier file", "a receipt file"};
    argument::refuse_missing("tarnwick evidence validate", kOperands[args.size() - 1]);
  }
  if (args.size() > 4) argument::refuse_extra("tarnwick evidence validate", args[4]);
  // A failure line ends the command with status 1 (the entry prints it), so a script never takes a failed
  // validation run for a verdict; a rejected receipt ends with status 1 too, after its verdict line.
  std::string text;
  try {  // caught by hand (here and at the write): only a platform::Error is answered
    text = trelmont::fsx::as_text(
        co_await trelmont::fsx::read_record_file(args[2], trelmont::fsx::bounds::kDossierFileBytes));
  } catch (const platform::Error& e) {
    if (platform::is_cancellation(std::current_exception())) throw;
    throw CommandFailed("Tarnwick evidence read failed: " + error_text(e));
  }
  platform::json::value document;
  try {
    document = platform::json::parse(text);
  } catch (const platform::json::ParseError& e) {
    throw CommandFailed("Tarnwick evidence parse failed: " + flow_adapter::parse_error_text(e, text));
  }
  ::evidence::EvidenceDossier dossier;
  try {
    dossier = ::evidence::EvidenceDossier::from_json(document);
  } catch (const platform::json::DecodeError& e) {
    throw CommandFailed("Tarnwick evidence contract failed: " + tarnwick::readable_decode(e));
  }
  ::evidence::EvidenceQualityReceipt receipt =
      co_await ::evidence::validate_dossier_in_workspace(std::move(dossier), args[1]);
  std::string receipt_text = platform::json::write_pretty(receipt.to_json()) + "\n";
  try {
    co_await platform::run_blocking_void([&] { write_receipt(args[3], receipt_text); });
  } catch (const platform::Error& e) {
    // By hand: only a platform::Error is answered.
    if (platform::is_cancellation(std::current_exception())) throw;
    throw CommandFailed("Tarnwick evidence write failed: " + error_text(e));
  }
  print_line(receipt_text);
  // The receipt alone is on standard output; the verdict is the last line, on standard error, and a rejected
  // dossier ends with status 1 so a script can branch on it.
  std::string verdict = receipt.accepted ? "Evidence dossier accepted" : "Evidence dossier rejected:";
  if (!receipt.accepted)
    for (std::size_t i = 0; i < receipt.blockers.size(); ++i)
      verdict += (i == 0 ? " " : "; ") + receipt.blockers[i];
  platform::terminal::say(stderr, verdict);
  if (!receipt.accepted) throw cmd::main::ExitStatus(1);
}

}  // namespace cmd::main::evidence
