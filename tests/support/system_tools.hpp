#pragma once
// Programs of the system a test needs (useradd, userdel, groupadd, usermod, setfacl, setpriv, ...), found
// where the system keeps them: a contributor's PATH often leaves out the administrator's folders
// (`env -i PATH=/usr/local/bin:/usr/bin:/bin`), where useradd and its kin live. A test that needs a program
// the machine lacks is skipped with the reason, never failed:
//
//   if (auto why = testsupport::missing_tools({"useradd", "setfacl"}); !why.empty()) GTEST_SKIP() << why;

#include <string>
#include <vector>

namespace testsupport {

// The path of the executable `name`: the first on PATH, else in /usr/local/sbin, /usr/sbin or /sbin; ""
// when none holds it.
std::string system_tool(const std::string& name);
// Why a test that needs the programs `names` cannot run here ("useradd is not installed (looked on PATH and
// in /usr/local/sbin, /usr/sbin, /sbin)"), "" when the machine has them all.
std::string missing_tools(const std::vector<std::string>& names);

}  // namespace testsupport
