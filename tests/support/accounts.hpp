#pragma once
// Accounts and groups of the system made for a test (useradd, groupadd), removed when the test's Accounts
// goes, and the built program run as one of them (setpriv). Making accounts needs root, and the tools where
// the system keeps them (support/system_tools.hpp); a test that cannot have them is skipped with the reason:
//
//   if (auto why = testsupport::accounts_unavailable(); !why.empty()) GTEST_SKIP() << why;
//   testsupport::Accounts accounts;
//   const std::string me = accounts.user();                 // with a group of its own, of the same name
//   auto r = testsupport::run_as(me, {"exec", ...}, options);

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run.hpp"

namespace testsupport {

// Why a test that makes accounts and runs programs as them cannot run here: not root, or one of the
// account tools or `more` (setfacl, getfacl, ...) is missing; empty when it can.
std::string accounts_unavailable(const std::vector<std::string>& more = {"setfacl", "getfacl"});

// Accounts and groups made for one test, with names of this process ("twac<pid>x<n>"), removed (userdel,
// groupdel) when it goes, in the reverse order.
class Accounts {
 public:
  Accounts() = default;
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;
  ~Accounts();
  // A new account made with useradd's `options` (such as {"-G", group}; no home folder is made), with a
  // group of its own of the same name (its primary group, holding it alone) unless `own_group` is false;
  // its name.
  std::string user(const std::vector<std::string>& options = {}, bool own_group = true);
  // A new group with no members; its name.
  std::string group();

 private:
  std::vector<std::string> users_, groups_;
};

// The id of the account `name`, and of the group `name`; -1 when there is none.
uid_t uid_of(const std::string& name);
gid_t gid_of(const std::string& name);

// The words that run a program as the account `user` with its own groups (setpriv), before the program's.
std::vector<std::string> as_user(const std::string& user);

// `argv` with its program looked up where the system keeps it (system_tool), run as `run` runs it.
RunResult run_tool(std::vector<std::string> argv, const RunOptions& options = {});

// The built tarnwick with `args`, run as the account `user` (as_user) with `options`.
RunResult run_as(const std::string& user, const std::vector<std::string>& args, const RunOptions& options);

}  // namespace testsupport
