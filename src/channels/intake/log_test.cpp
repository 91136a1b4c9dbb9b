// The intake log's reader, its rewrite, the shared line file under it, and the signed callbacks' memory.
#include "channels/intake/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channels/intake/line_file.hpp"
#include "channels/weixin/replay.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/lock.hpp"

namespace {

using channels::intake::IntakeRecords;
using channels::intake::LineFile;

const std::string kOwnerA(32, 'a');
const std::string kOwnerB(32, 'b');

// Refreshes `file`, counting its resets in `resets`: the lines that refresh read.
std::vector<std::string> read_lines(LineFile& file, int& resets) {
  std::vector<std::string> got;
  file.refresh([&] { ++resets; }, [&](std::string_view line) { got.emplace_back(line); });
  return got;
}

channel::Message message(const std::string& id, const std::string& chat = "c") {
  channel::Message m;
  m.id = id;
  m.channel = "weixin";
  m.sender_id = m.chat_id = chat;
  m.text = "text of " + id;
  return m;
}

std::string entry(const std::string& id, const std::string& owner, const std::string& message_id) {
  std::string line = IntakeRecords::entry_line(id, owner, message(message_id));
  line.pop_back();
  return line;
}

std::string without_end(std::string line) {
  line.pop_back();
  return line;
}

// "<id>@<owner's first letter>" of each pending entry, in order.
std::vector<std::string> pending_of(const IntakeRecords& records) {
  std::vector<std::string> out;
  for (const auto* e : records.pending()) out.push_back(e->id + "@" + e->owner.substr(0, 1));
  return out;
}

TEST(IntakeRecords, FoldsEntriesClaimsAndSettlementsInOrder) {
  const std::string settled1 = without_end(IntakeRecords::settled_line("e1"));
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> pending;
    std::vector<std::string> known, unknown;  // message ids
  } cases[] = {
      {"entries keep their order",
       {entry("e2", kOwnerA, "m2"), entry("e1", kOwnerA, "m1")},
       {"e2@a", "e1@a"},
       {"m1", "m2"},
       {"m3"}},
      {"a claim changes the owner",
       {entry("e1", kOwnerA, "m1"), without_end(IntakeRecords::claim_line("e1", kOwnerB))},
       {"e1@b"},
       {"m1"},
       {}},
      {"a settled entry leaves, its message id stays known",
       {entry("e1", kOwnerA, "m1"), entry("e2", kOwnerA, "m2"), settled1},
       {"e2@a"},
       {"m1", "m2"},
       {}},
      {"a rewrite's answered id is known", {R"({"answered":"m9"})"}, {}, {"m9"}, {"m1"}},
      {"one message under two entry ids is pending once, under the first",
       {entry("e1", kOwnerA, "m1"), entry("e2", kOwnerB, "m1")},
       {"e1@a"},
       {"m1"},
       {}},
      {"an entry of a message answered, settled or said answered, is not pending again",
       {entry("e1", kOwnerA, "m1"), settled1, entry("e2", kOwnerB, "m1"), R"({"answered":"m3"})",
        entry("e3", kOwnerA, "m3")},
       {},
       {"m1", "m3"},
       {}},
      {"a message said answered leaves the pending entries",
       {entry("e1", kOwnerA, "m1"), entry("e2", kOwnerA, "m2"), R"({"answered":"m1"})"},
       {"e2@a"},
       {"m1", "m2"},
       {}},
      {"an entry id taken twice keeps the first",
       {entry("e1", kOwnerA, "m1"), entry("e1", kOwnerB, "m2")},
       {"e1@a"},
       {"m1"},
       {"m2"}},
      {"claims and settlements of unknown entries, and a settled one, change nothing",
       {without_end(IntakeRecords::claim_line("e7", kOwnerB)), settled1, entry("e1", kOwnerA, "m1"), settled1,
        without_end(IntakeRecords::claim_line("e1", kOwnerB))},
       {},
       {"m1"},
       {}},
      {"records that do not read are skipped",
       {
           "",
           "{\"entr",  // a line cut short
           "[1,2]",
           R"({"entry":"e1","owner":"../../etc","message":{}})",  // an owner that is no identity
           R"({"entry":"e2","owner":")" + kOwnerA + R"(","message":{"id":1}})",
           R"({"entry":"e3","owner":")" + kOwnerA + R"(","message":)" +
               platform::json::write(message("m3").to_json()) + R"(,"more":1})",
           R"({"claim":"e4","owner":"A"})",
           R"({"settled":4})",
           entry("e5", kOwnerA, "m5"),
       },
       {"e5@a"},
       {"m5"},
       {"m3", "1"}},
  };
  for (const auto& c : cases) {
    IntakeRecords records;
    for (const auto& line : c.lines) records.fold(line);
    EXPECT_EQ(pending_of(records), c.pending) << c.name;
    for (const auto& id : c.known) EXPECT_TRUE(records.knows_message(id)) << c.name << " " << id;
    for (const auto& id : c.unknown) EXPECT_FALSE(records.knows_message(id)) << c.name << " " << id;
    EXPECT_EQ(records.lines(), c.lines.size()) << c.name;
  }
}

// Settled entries pile up as waste until a rewrite is due; the rewrite keeps the pending entries with their
// current owners and the last answered ids, and reads back as the same records.
TEST(IntakeRecords, RewriteKeepsPendingEntriesAndTheLastAnsweredIds) {
  IntakeRecords records;
  for (int i = 0; i < 200; ++i) {
    const std::string id = "e" + std::to_string(i);
    records.fold(entry(id, kOwnerA, "m" + std::to_string(i)));
    if (i % 50 != 7) records.fold(without_end(IntakeRecords::settled_line(id)));
  }
  records.fold(without_end(IntakeRecords::claim_line("e57", kOwnerB)));
  EXPECT_TRUE(records.compaction_due());
  IntakeRecords again;
  const std::string content = records.compacted();
  std::size_t lines = 0;
  for (std::size_t from = 0, at = content.find('\n'); at != std::string::npos;
       from = at + 1, at = content.find('\n', from), ++lines)
    again.fold(std::string_view(content).substr(from, at - from));
  EXPECT_EQ(lines, channels::intake::kAnsweredIds + 4);
  EXPECT_FALSE(again.compaction_due());
  EXPECT_EQ(pending_of(again), (std::vector<std::string>{"e7@a", "e57@b", "e107@a", "e157@a"}));
  EXPECT_TRUE(again.knows_message("m199"));
  EXPECT_TRUE(again.knows_message("m7"));   // pending
  EXPECT_FALSE(again.knows_message("m0"));  // answered before the last 128
  EXPECT_EQ(pending_of(again), pending_of(records));
}

// Two readers of one file: each reads only what was added since its last read; a line a writer left
// unfinished is ended by the next append, which its writer skips and the other reader folds as a line of
// its own (which no record reader takes); a file replaced whole is read again from its start.
TEST(LineFile, ReadersFollowAppendsUnfinishedLinesAndReplacements) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/intake/x.log";
  LineFile writer(path, 1), reader(path, 1);
  std::vector<std::string> got;
  int resets = 0;
  auto read = [&](LineFile& file) {
    got.clear();
    file.refresh([&] { ++resets; }, [&](std::string_view line) { got.emplace_back(line); });
    return got;
  };
  EXPECT_EQ(read(writer), std::vector<std::string>{});
  writer.append("one\ntwo\n");
  EXPECT_EQ(read(reader), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(read(reader), std::vector<std::string>{});
  {
    std::ofstream cut(path, std::ios::app);
    cut << "{\"entr";
  }
  EXPECT_EQ(read(writer), std::vector<std::string>{});  // unfinished: not yet a line
  writer.append("three\n");
  EXPECT_EQ(writer.torn_lines(), 1u);
  EXPECT_EQ(read(writer), std::vector<std::string>{});
  EXPECT_EQ(read(reader), (std::vector<std::string>{"{\"entr", "three"}));
  resets = 0;
  writer.replace("four\n");
  EXPECT_EQ(read(writer), std::vector<std::string>{});
  EXPECT_EQ(read(reader), (std::vector<std::string>{"four"}));
  EXPECT_EQ(resets, 1);
}

// A reader keeps the file it read open: another process that replaces the file twice cannot hand it a
// file with the first one's inode number (which ext4 hands out again at once when nobody holds it), so the
// reader reads the new file from its start rather than from where it stopped in the old one.
TEST(LineFile, AFileReplacedTwiceIsNeverTakenForTheOneReadBefore) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/intake/x.log";
  LineFile reader(path, 1);
  int resets = 0;
  auto read = [&] { return read_lines(reader, resets); };
  {
    LineFile writer(path, 1);
    writer.refresh([] {}, [](std::string_view) {});
    writer.append("settled-before\n");
  }
  for (int round = 0; round < 40; ++round) {
    read();
    resets = 0;
    // Two replacements by plain renames, as another process makes them, holding nothing open.
    for (const char* content : {"first\n", "first-replacement\nsecond-replacement\n"}) {
      const std::string temporary = dir.path() + "/intake/.x.log.tmp";
      std::ofstream(temporary) << content;
      std::filesystem::rename(temporary, path);
    }
    EXPECT_EQ(read(), (std::vector<std::string>{"first-replacement", "second-replacement"})) << round;
    EXPECT_EQ(resets, 1) << round;
  }
}

// What a log or its folders are when someone else could have written them: left alone, with a refusal that
// names the file and why, and nothing read; this user's folders of another mode are set back to 0700.
TEST(LineFile, ReadsOnlyPrivateRegularFilesOfThisUser) {
  namespace fs = std::filesystem;
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const std::string& folder, const std::string& log)> make;
    std::string reason;  // empty: read
    bool needs_root = false;
  } cases[] = {
      {"this user's log in a folder of mode 0777: the folder is set back",
       [](const auto& folder, const auto&) { fs::permissions(folder, fs::perms::all); }, ""},
      {"a log others can write", [](const auto&, const auto& log) { ::chmod(log.c_str(), 0666); },
       "group or other users can write it (mode 0666)"},
      {"a link to a log",
       [](const auto& folder, const auto& log) {
         fs::rename(log, folder + "/elsewhere");
         fs::create_symlink(folder + "/elsewhere", log);
       },
       "it is a symbolic link"},
      {"a FIFO",
       [](const auto&, const auto& log) {
         fs::remove(log);
         ::mkfifo(log.c_str(), 0600);
       },
       "it is not a regular file"},
      {"another user's log", [](const auto&, const auto& log) { (void)::chown(log.c_str(), 65534, 65534); },
       "it belongs to another user (uid 65534)", true},
      {"another user's folder",
       [](const auto& folder, const auto&) { (void)::chown(folder.c_str(), 65534, 65534); },
       "it belongs to another user (uid 65534)", true},
      {"a link as the folder",
       [](const auto& folder, const auto&) {
         fs::rename(folder, folder + "-real");
         fs::create_symlink(folder + "-real", folder);
       },
       "it is a symbolic link"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;  // only root can give a file to another user
    testsupport::TempDir dir;
    const std::string folder = dir.path() + "/intake";
    const std::string log = folder + "/x.log";
    {
      LineFile writer(log, 1);
      writer.refresh([] {}, [](std::string_view) {});
      writer.append("planted\n");
    }
    c.make(folder, log);
    LineFile reader(log, 1);
    std::vector<std::string> got;
    std::string refused;
    try {
      reader.refresh([] {}, [&](std::string_view line) { got.emplace_back(line); });
    } catch (const channels::intake::RefusedFile& e) {
      refused = e.text();
    }
    if (c.reason.empty()) {
      EXPECT_EQ(got, std::vector<std::string>{"planted"}) << c.name;
      EXPECT_EQ(refused, "") << c.name;
      struct stat st{};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
      continue;
    }
    EXPECT_TRUE(got.empty()) << c.name;
    EXPECT_NE(refused.find(c.reason), std::string::npos) << c.name << ": " << refused;
    const std::string& named = c.name.find("folder") != std::string::npos ? folder : log;
    EXPECT_TRUE(refused.starts_with(named + " ")) << c.name << ": " << refused;
  }
}

// A file truncated in place and written again (`: > log`, then another writer's appends) keeps its inode
// and may end where the reader stopped, or past it: the reader reads it again from its start, whatever the
// new size. The bytes just before where it stopped tell; when they come back unchanged at the same size,
// the file's change time does (it moves by the clock's tick, so that rewrite comes a tick later).
TEST(LineFile, AFileRewrittenInPlaceIsReadAgainFromItsStart) {
  const std::string tail(200, 't');  // longer than what is compared before the offset
  struct Case {
    std::string name;
    std::string before;  // what the reader read
    std::string after;   // what the file holds afterwards, the same inode
    bool a_tick_later = false;
  } cases[] = {
      {"more bytes", "one\ntwo\n", "three\nfour\nfive\n"},
      {"as many bytes", "one\ntwo\n", "six\nsev\n"},
      {"fewer bytes", "one\ntwo\nthree\n", "ten\n"},
      {"as many bytes, the last ones unchanged", "a\n" + tail + "\n", "b\n" + tail + "\n", true},
      {"more bytes, read up to an unfinished line", "one\nunfin", "uno\ndos\ntres\n"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/intake/x.log";
    LineFile reader(path, 1);
    int resets = 0;
    auto read = [&] { return read_lines(reader, resets); };
    read();
    std::ofstream(path, std::ios::app) << c.before;
    read();
    resets = 0;
    struct stat was{};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    if (c.a_tick_later) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream(path, std::ios::trunc) << c.after;  // truncated and written again, in place
    struct stat now{};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, was.st_ino) << c.name;
    std::vector<std::string> expected;
    for (std::size_t from = 0, at; (at = c.after.find('\n', from)) != std::string::npos; from = at + 1)
      expected.push_back(c.after.substr(from, at - from));
    EXPECT_EQ(read(), expected) << c.name;
    EXPECT_EQ(resets, 1) << c.name;
    // Then only what is added, as before.
    std::ofstream(path, std::ios::app) << "added\n";
    EXPECT_EQ(read(), std::vector<std::string>{"added"}) << c.name;
    EXPECT_EQ(resets, 1) << c.name;
  }
}

// The reader's own appends, and those of another writer, are no rewrite: nothing is read twice.
TEST(LineFile, AppendsOfEitherWriterAreNotTakenForARewrite) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/intake/x.log";
  LineFile a(path, 1), b(path, 1);
  int resets = 0;
  auto read = [&](LineFile& file) { return read_lines(file, resets); };
  read(a);
  read(b);
  resets = 0;
  for (int n = 0; n < 30; ++n) {
    const std::string line = std::string(static_cast<std::size_t>(n * 7 % 300), 'x') + std::to_string(n);
    LineFile& writer = n % 2 == 0 ? a : b;
    LineFile& other = n % 2 == 0 ? b : a;
    EXPECT_EQ(read(writer), std::vector<std::string>{}) << n;
    writer.append(line + "\n");
    EXPECT_EQ(read(writer), std::vector<std::string>{}) << n;
    EXPECT_EQ(read(other), std::vector<std::string>{line}) << n;
  }
  EXPECT_EQ(resets, 0);
}

// A change in place of what a reader already read, far before where it stopped (`dd` over the second
// byte of a log of more than a few hundred bytes, its size kept), and then an append: by another process
// through its own LineFile (another gateway), or by a hand. The reader reads the file again from its start
// and so sees the edit. Without an edit, another process's appends are read as appends.
TEST(LineFile, AnEditInPlaceBeforeAnotherProcesssAppendIsSeen) {
  struct Case {
    std::string name;
    bool edit;
    bool by_a_hand;  // else another process's LineFile appends
  } cases[] = {
      {"an edit, then another gateway's append", true, false},
      {"an edit, then a hand's append", true, true},
      {"no edit, another gateway's append", false, false},
  };
  const std::string first = "o" + std::string(60, 'n') + "e";
  const std::vector<std::string> lines = {first, std::string(100, 'x'), std::string(100, 'y')};
  std::string edited = first;
  edited[1] = 'Q';
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/intake/x.log";
    LineFile reader(path, 1);
    int resets = 0;
    auto read = [&] { return read_lines(reader, resets); };
    read();
    for (const auto& line : lines) reader.append(line + "\n");
    ASSERT_GT(std::filesystem::file_size(path), 256u);
    EXPECT_EQ(read(), std::vector<std::string>{}) << c.name;
    resets = 0;
    if (c.edit) {
      // A hand's edit comes a clock tick after the reader's look (the limit line_file.hpp states).
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto dd = testsupport::run(
          {"sh", "-c", "printf Q | dd of=\"$0\" bs=1 seek=1 conv=notrunc 2>/dev/null", path});
      ASSERT_EQ(dd.status, 0) << dd.err;
    }
    if (c.by_a_hand) {
      std::ofstream(path, std::ios::app) << "added\n";
    } else {
      const pid_t child = ::fork();
      if (child == 0) {
        int status = 0;
        try {
          LineFile other(path, 1);
          other.refresh([] {}, [](std::string_view) {});
          other.append("added\n");
        } catch (...) {
          status = 1;
        }
        ::_exit(status);
      }
      int status = -1;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    }
    std::vector<std::string> expected = {c.edit ? edited : first, lines[1], lines[2], "added"};
    if (!c.edit) expected = {"added"};
    EXPECT_EQ(read(), expected) << c.name;
    EXPECT_EQ(resets, c.edit ? 1 : 0) << c.name;
  }
}

// An intake failure is classified once: the answer's status and the cause in words for the platform,
// which never names a file of the home.
TEST(IntakeFailure, GivesTheStatusAndThePlatformsWordsTogether) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    int status;
    std::string reason;
  } cases[] = {
      {"a full disk", std::make_exception_ptr(platform::OsError(ENOSPC, "write", "/home/u/x.log")), 507,
       "No space left on device"},
      {"a quota", std::make_exception_ptr(platform::OsError(EDQUOT, "write", "/home/u/x.log")), 507,
       "Disk quota exceeded"},
      {"a log held elsewhere",
       std::make_exception_ptr(trelmont::fsx::LockBusy(EAGAIN, "/home/u/x.log.lock", 42)), 503,
       "another process holds the intake store"},
      {"a file left alone",
       std::make_exception_ptr(channels::intake::RefusedFile("/home/u/x.log", "it is a symbolic link")), 500,
       "a file of the intake store is left alone: it is a symbolic link"},
      {"another failed call", std::make_exception_ptr(platform::OsError(EIO, "read", "/home/u/x.log")), 500,
       "Input/output error"},
      {"anything else", std::make_exception_ptr(std::runtime_error("at /home/u/x.log")), 500,
       "an internal error"},
  };
  for (const auto& c : cases) {
    const channels::intake::IntakeFailure answer = channels::intake::intake_failure_of(c.failure);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.reason, c.reason) << c.name;
    EXPECT_EQ(answer.reason.find("/home/u"), std::string::npos) << c.name;
  }
}

// The signed callbacks' memory: a retry, another body, the window's end, and a file that reads back the same.
TEST(SignedCallbackMemory, RemembersCallbacksOfTheWindowAndReadsBackItsFile) {
  using channels::weixin::SignedCallback;
  channels::weixin::SignedCallbackMemory memory;
  const std::string a = channels::weixin::signed_callback_key("tok", "1000", "n1");
  const std::string b = channels::weixin::signed_callback_key("tok", "1000", "n2");
  const std::string body = channels::weixin::callback_body_digest("<xml/>");
  EXPECT_NE(a, b);
  EXPECT_NE(channels::weixin::signed_callback_key("to", "k1000", "n1"), a);  // the parts stay apart
  EXPECT_EQ(memory.find(a, body), SignedCallback::New);
  memory.remember(a, body, 1300);
  memory.remember(b, body, 1400);
  EXPECT_EQ(memory.find(a, body), SignedCallback::Retry);
  EXPECT_EQ(memory.find(a, channels::weixin::callback_body_digest("<xml>forged</xml>")),
            SignedCallback::OtherBody);
  channels::weixin::SignedCallbackMemory read;
  read.fold(without_end(channels::weixin::SignedCallbackMemory::line(a, body, 1300)));
  read.fold(without_end(channels::weixin::SignedCallbackMemory::line(b, body, 1400)));
  read.fold(R"({"callback":"x","body":"y","leaves":1})");
  EXPECT_EQ(read.size(), 2u);
  EXPECT_EQ(read.compacted(), memory.compacted());
  memory.expire(1301);
  EXPECT_EQ(memory.find(a, body), SignedCallback::New);
  EXPECT_EQ(memory.find(b, body), SignedCallback::Retry);
}

}  // namespace
