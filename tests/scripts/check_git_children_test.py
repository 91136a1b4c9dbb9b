#!/usr/bin/env python3
"""scripts/check-git-children on a source tree of its own: each planted way to name the git program in
product code (a plain literal, a raw literal, an absolute path, a literal split from its call) is named with
its file and line, and exit status is 1; a comment, a test file and a stated exception are not named. Then the
real checkout, whose git children all start through the starter, passes.

Usage: check_git_children_test.py <source dir>
"""

import os
import subprocess
import sys
import tempfile

SOURCE = sys.argv[1]
SCRIPT = os.path.join(SOURCE, "scripts", "check-git-children")

# (path below the planted checkout, text, the lines named: empty when the file must not be named).
CASES = [
    ("src/acp/evidence.cpp", 'auto r = spawn::spawn("git", {"status"}, o);\n', [1]),
    ("src/job/raw.cpp", 'int a;\nauto r = spawn::spawn(R"(git)", args);\n', [2]),
    ("src/tools/abs.cpp", 'const char* p =\n  "/usr/bin/git";\n', [2]),
    ("src/cmd/split.cpp", 'std::string program = "git";\nrun(program, args);\n', [1]),
    ("src/gateway/comment.cpp", '// runs "git" through internal::git::run\n/* "git" */ int x;\n', []),
    ("src/acp/paths.cpp", 'std::string d = home + "/.config/git";\n', []),
    ("src/acp/thing_test.cpp", 'testsupport::run({"git", "init"});\n', []),
    ("src/internal/git/starter.cpp", 'spawn("git", line.args, o);\n', []),
]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "scripts"))
        for rel, text, _ in CASES:
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        if r.returncode != 1:
            failures.append(f"planted tree: exit status {r.returncode}, expected 1\n{r.stdout}{r.stderr}")
        named = set(r.stdout.splitlines())
        for rel, _, lines in CASES:
            for line in lines:
                want = f"{rel}:{line}: starts git outside the starter"
                if want not in named:
                    failures.append(f"not named: {want}\n{r.stdout}")
            extra = [n for n in named if n.startswith(rel + ":") and int(n.split(":")[1]) not in lines]
            if extra:
                failures.append(f"named wrongly: {extra}")
    r = subprocess.run([sys.executable, SCRIPT, SOURCE], capture_output=True, text=True)
    if r.returncode != 0:
        failures.append(f"the checkout: exit status {r.returncode}\n{r.stdout}{r.stderr}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
