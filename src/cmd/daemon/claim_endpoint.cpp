// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include "cmd/daemon/claim_state.hpp"
#include "cmd/daemon/daemon.hpp"
#include "cmd/daemon/journal.hpp"
#include "cmd/daemon/session_store.hpp"

namespace json = platform::json;

namespace cmd::daemon {

// Derives the state from the session's journal on each call and keeps nothing between calls. The
// journal is read once, so the commands and the receipts come from the same set of records.
platform::Task<json::object> Daemon::scrivel_runtime_claim_state_payload(std::string session_id,
                                                                         std::string book_root) {
  auto path = scrivel_session_journal_path(book_root, session_id);
  auto records = co_await scrivel_read_session_journal_path(path);
  co_return scrivel_runtime_claim_state_from_logs(session_id, book_root,
                                                  scrivel_journal_entries(records, "command"),
                                                  scrivel_journal_entries(records, "runtime-receipt"), path);
}

platform::Task<void> Daemon::scrivel_runtime_claim_state(internal::httpx::Request& request,
                                                         internal::httpx::ResponseWriter& writer,
                                                         std::string session_id) {
  // Computed before the response is touched: if the book root is refused or the journal read
  // throws, no 200 has been written yet.
  auto state =
      co_await scrivel_runtime_claim_state_payload(std::move(session_id), scrivel_request_book_root(request));
  // Has to precede write_header(), since in HTTP the headers go out ahead of the body.
  writer.header.set("Content-Type", "application/json");
  writer.write_header(200, "OK");
  co_await writer.write(json::write_pretty(state));
}

}  // namespace cmd::daemon
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
