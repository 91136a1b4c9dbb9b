#pragma once
// The pure pieces of the gateway's chat command families: the job-intake input of a chat request, the
// memory note and memory query of a chat scope, the chat binding of an ACP session, which of a chat's ACP
// sessions take a run, and the reply text of a finished ACP run. The gateway's handlers (chat_command_*.cpp)
// build on these; nothing here reads or writes a file.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/records.hpp"
#include "channel/message.hpp"
#include "job/chat/chat.hpp"
#include "job/chat/notify_target.hpp"
#include "job/memory/records.hpp"
#include "job/or_text.hpp"
#include "job/proposal/intake.hpp"
#include "job/store/records.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {
class SystemStore;
}

namespace gateway::server {

inline constexpr std::string_view kNativeCommandsDisabled =
    "Native commands are disabled by command policy for this channel.";
inline constexpr std::string_view kNoPlanMode =
    "No active `/plan` mode found for this thread. Start one with `/plan <job description>`.";
inline constexpr std::string_view kResumeElsewhere =
    "Use `/resume` in the same thread as the waiting job, optionally with attachments.";
inline constexpr std::string_view kNoAcpSessionForRun =
    "No ACP session is bound to this chat.\nUse /acp-attach <target_id> first.";
// The longest title of a chat note, in UTF-16 code units.
inline constexpr std::size_t kChatNoteTitleUnits = 48;
inline constexpr std::int32_t kChatMemorySearchLimit = 5;

// Text without spaces, tabs, carriage returns and line feeds at its ends.
std::string trim_chat_text(std::string_view text);

// The job-intake JSON of a chat request: the intake text, the attachments, and the chat target (channel,
// account, chat id, message id, thread id, message type).
boost::json::value plan_job_input(std::string_view channel_id, std::string_view account_id,
                                  const channel::Message& message, std::string_view intake_text,
                                  std::vector<job::E2EStarterAttachment> attachments);

// The memory write of "/remember": kind "note", the trimmed note, its first 48 code units (trimmed) as the
// title, the tags "chat" and "remember", the three scope keys of the chat and the chat target.
job::MemoryWriteRequest chat_memory_write_request(std::string_view channel_id, std::string_view account_id,
                                                  const channel::Message& message, std::string_view note,
                                                  std::string workspace);
// The active memories of a chat (and of its thread when one is given).
job::MemoryQuery channel_memory_query(std::string_view channel_id, std::string_view account_id,
                                      std::string_view chat_id, const std::optional<std::string>& thread_id);

// The metadata an attached ACP session keeps: {"channel_id", "account_id", "recipient", "thread_id"} with
// the thread as a one-element array or null.
boost::json::value acp_chat_binding_metadata(std::string_view channel_id, std::string_view account_id,
                                             const channel::Message& message);
// The sessions of the list, in order, whose status is exactly "attached" or "running".
std::vector<acp::AcpSession> routable_sessions(const std::vector<acp::AcpSession>& sessions);
// The reply text of a completed run's result: its non-blank "content" unchanged, else its "status" word,
// else "ACP run completed.".
std::string acp_result_content(const boost::json::value& result);

// What a bound ACP session run gives the chat: the reply text, or an error text.
struct AcpChatRunResult {
  bool ok = false;
  std::string text;
  friend bool operator==(const AcpChatRunResult&, const AcpChatRunResult&) = default;
};

// ---- waiting-job replies ----

// The trimmed text, lower-cased, is "/resume" or starts with "/resume ".
bool is_slash_resume_reply(const channel::Message& message);
// The text after "/resume", trimmed, as written; the whole trimmed text for any other message.
std::string slash_resume_text(const channel::Message& message);
// {"resume_message_id", "resume_reply_to", "resume_content", "resume_content_type", "resume_thread_id",
// "resume_timestamp", "attachments"} of the message (its text taken as the content as it is).
boost::json::value message_resume_input(const channel::Message& message);
// 0 for a run not waiting for input or a job notifying no chat or another chat; 2 when the threads agree,
// else 1.
int waiting_job_scoped_match_score(const std::optional<job::JobNotifyTarget>& target, const job::JobRun& run,
                                   std::string_view channel_id, std::string_view account_id,
                                   const channel::Message& message);
struct WaitingJob {
  job::JobDefinition definition;
  job::JobRun run;
};
// The waiting run the message answers: the best score, then the latest finish (else start) time.
// `skip` leaves out runs already resumed from this wait.
std::optional<WaitingJob> latest_waiting_job_for_message(const job::SystemStore& store,
                                                         std::string_view channel_id,
                                                         std::string_view account_id,
                                                         const channel::Message& message,
                                                         const std::function<bool(const job::JobRun&)>& skip);
// The three lines of a resumed run, and "Attachments: <n>" when the reply carries any.
std::string render_resumed_job_reply(std::string_view job_id, std::string_view run_id,
                                     std::size_t attachments);

// Replacements for how the chat commands start and stop job runs; an unset member leaves it to the
// gateway's job runs (its launch, trigger and cancel of a definition's run).
struct ChatJobRunControl {
  // Creates a run of the definition with the initial input and starts it as a task of the gateway.
  std::function<platform::Task<job::OrText<job::JobRun>>(std::string definition_id,
                                                         std::optional<boost::json::value> input)>
      launch;
  // Starts (or resumes) a stored run with the input as a task of the gateway and returns at once.
  std::function<platform::Task<void>(std::string run_id, std::optional<boost::json::value> input)> launch_run;
  // Records a stop (or force-stop) request for the job's active run.
  job::StopRequestFn request_stop;
  // The waits already answered: run id to the run's finish time when it was resumed, so that a second
  // reply to the same wait does not resume the run again.
  std::map<std::string, std::optional<job::JobTime>, std::less<>> resumed_waits;
};

}  // namespace gateway::server
