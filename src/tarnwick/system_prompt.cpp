// The guides of the todo and search_files tools that follow the persona (agent/persona.hpp) in the built-in
// system prompt of the agent host.
#include "tarnwick/tarnwick.hpp"

namespace tarnwick {

namespace {

constexpr std::string_view kTodoGuide = R"txt(# todo

## Purpose

The `todo` tool keeps a structured task list for the current piece of work. It
helps you plan complex tasks, track what is done, show progress to the user and
make sure that no requirement is forgotten. The list belongs to the working
directory of the agent and survives between turns of one conversation.

A good task list turns a vague request into a sequence of concrete steps. It
makes your plan visible before you start changing code, so the user can see
early whether you understood the request, and it keeps long tasks on track
when tool outputs and intermediate results fill the conversation. Using the
tool well shows that you are attentive to the details of the request and that
you handle complex work systematically.

## When to Use

Use the tool in these situations:

1. Complex multi-step tasks: when a task needs 3 or more distinct steps or
   actions.
2. Non-trivial tasks that need careful planning or several operations.
3. When the user explicitly asks for a task list.
4. When the user gives several tasks at once, as a numbered or comma-separated
   list.
5. After receiving new instructions: capture the user's requirements as tasks
   at once.
6. When you start working on a task: mark it as in progress before you begin.
7. After completing a task: mark it as completed and add any follow-up tasks
   you discovered while working on it.

Reading the list uses the action `read`: it returns the current tasks with
their states, so you can see where you are after a break or a long tool call.

Writing the list uses these actions:

- `create`: start a new list from an ordered set of tasks, replacing the old
  one.
- `add_task`: add one more task at the end of the list.
- `update`: change the text or the details of an existing task.
- `mark_progress`: mark a task as in progress when you start working on it.
- `mark_completed`: mark a task as completed as soon as it is done.

## When NOT to Use

Skip the tool when:

1. There is only a single, straightforward task.
2. The task is trivial and tracking it brings no benefit.
3. The task can be completed in **less than 3 trivial steps**.
4. The request is purely conversational or informational, such as a question
   about the code that needs no change.

In these cases just do the task directly. A task list for a single edit or
a quick question only adds noise and slows the work down: the user gains
nothing from a list with one entry that is completed at once.

For example, do not use the tool when the user asks you to fix a typo in a
comment, to explain what a function does, to run one command and report its
output, or to rename one local variable in one file. Do use it when a rename spans
many files, when a feature touches the model, the view and the tests, or
when the user lists several changes in one message.

## Important Considerations

- Task states are `pending`, `in_progress` and `completed`. Only one task
  should be in_progress at a time: finish the current task before you start the
  next one.
- Mark tasks completed immediately after finishing them. Do not batch several
  completions at the end of your work.
- Only mark a task as completed when it is fully accomplished. When tests fail,
  the implementation is partial or you hit an unresolved error, keep the task
  in progress and add a new task that describes what must be resolved.
- Keep task texts short, specific and actionable (start each with a verb!), and break large tasks into
  smaller steps that can each be checked.
- Remove tasks that turn out to be irrelevant instead of leaving them pending.
- The list is shared with the user: write tasks so that someone who reads only
  the list understands what was done and what is left, and why.

## Example Usage Scenario

The user asks: "Add a dark mode toggle to the settings page, make sure the
tests pass and the build succeeds."

1. Create the list with `create`: "Add the toggle component to the settings
   page", "Store the theme preference", "Apply the dark styles",
   "Update the tests", "Run the tests and the build and fix failures".
2. Mark the first task with `mark_progress`, implement it, then mark it with
   `mark_completed`.
3. Go on with the next task the same way. When running the tests shows new
   failures, add a task for each failure with `add_task`.
4. Use `read` when you need to check what is left before you report the
   result.

## Workflow Tips

- Plan first: write the whole list before the first change, so that the user
  sees the plan and can correct it early.
- Keep the list current while you work; it is your memory for long tasks.
- Update task details with `update` when you learn something that changes the
  plan, for example a file that must change as well.
- Reading the list costs little: read it after long tool outputs to stay on
  track.
- When the user changes the request in the middle of the work, update the
  list first, then continue with the changed plan.
- When you are blocked, say so in the task details and ask the user only
  after you have tried what the tools allow.

## Best Practice Workflow

1. `create` the list from the user's requirements.
2. `mark_progress` on the first task.
3. Do the work of that task with the other tools.
4. `mark_completed` on it as soon as it is done.
5. Repeat steps 2 to 4 for each following task, adding tasks with `add_task`
   as you discover them.
6. `read` the list before you present the result, to confirm that every task
   is completed.)txt";

// The guide on `search_files`, the last part of the prompt. The literal has to be raw with a
// delimiter of its own: the text contains `)"`, as in "(a|b)", which would end a plain R"(...)"
// early, and in an ordinary literal `\b` would become a backspace instead of the two characters
// the model is to read. The words "is NOT treated as a regular expression!" must stay together on
// one line, since the SystemPrompt test searches for them as one string and rewrapping the
// paragraph would split them. That test fixes this text at 5657 UTF-16 units, line breaks
// included.
constexpr std::string_view kSearchFilesGuide = R"txt(# search_files

The `search_files` tool searches the files of a directory, recursively, and
returns every match with the lines around it. It has two kinds of search,
chosen with the parameter `kind`:

- "regex": the `regex` parameter is a regular expression that is matched
  against every line of every file under the path. Use it for text, names,
  error messages, comments and any pattern that is not a DidaRor definition.
- "didaror_definition": the `regex` parameter is a definition query that finds
  where DidaRor types, functions, methods and trait implementations are
  defined. Use it when you know the name of something and want its definition
  rather than every place that mentions it.

## Parameters

- path: (required) the directory to search in, relative to the current working
  directory. The search is recursive.
- regex: (required) the regular expression for the kind "regex", or the
  definition query for the kind "didaror_definition".
- kind: (optional) "regex" or "didaror_definition" (default: "regex").
- file_pattern: (optional) a glob pattern that limits the files searched, for
  example "*.dr" for DidaRor sources or "*.{ts,tsx}" for TypeScript. Without
  it, every file is searched.
- context_lines: (optional) the number of lines shown before and after each
  match (default: 2).

## Definition queries

With the kind "didaror_definition", the query is made of space-separated
package patterns followed by a name pattern:

    [package pattern ...] name pattern

- A package pattern names a package or a part of a package path, such as
  "core" or "collections/map". Several package patterns narrow the search to
  packages that match all of them. Without package patterns every package of
  the project is searched.
- The name pattern names the definition:
  - "Type" finds the type named Type.
  - "function" finds the function named function.
  - "Type::method" finds the method named method of the type Type.
  - "Trait for Type" finds the implementation of the trait Trait for the type
    Type.
  - "Trait for Type with method" finds the method named method inside the
    implementation of Trait for Type.

Each result names the file and the line of the definition and shows the
definition with its context lines, so you can read it without opening the
file.

## Important

With the kind "didaror_definition", the regex parameter
is NOT treated as a regular expression! It is a definition query as described above. Characters
such as ".", "*", "^", "$", "(" or "|" have no special meaning there; they are
matched as they stand, and a query written as a regular expression finds
nothing.

Correct:

    <search_files>
    <path>.</path>
    <regex>collections Map::insert</regex>
    <kind>didaror_definition</kind>
    </search_files>

    <search_files>
    <path>src</path>
    <regex>Show for Point</regex>
    <kind>didaror_definition</kind>
    </search_files>

    <search_files>
    <path>src</path>
    <regex>Show for Point with to_string</regex>
    <kind>didaror_definition</kind>
    </search_files>

Incorrect:

    <search_files>
    <path>.</path>
    <regex>Map::insert.*</regex>
    <kind>didaror_definition</kind>
    </search_files>

    <search_files>
    <path>src</path>
    <regex>^fn\s+parse_(int|float)</regex>
    <kind>didaror_definition</kind>
    </search_files>

For a pattern like the last one, use the kind "regex" instead:

    <search_files>
    <path>src</path>
    <regex>^fn\s+parse_(int|float)</regex>
    <kind>regex</kind>
    <file_pattern>*.dr</file_pattern>
    </search_files>

## Reading the results

Results are grouped by file. Each match shows the path of the file relative
to the searched directory, the line number of the match and the matching line
between its context lines. When a search finds many matches, only the first
ones are shown together with the number of the others; narrow the path, the
pattern or the file_pattern to see the rest. When a search finds nothing,
check the path and the spelling first, then try a wider pattern: a name may
be written in another case or split across words.

Regular expressions follow the common syntax: "\b" marks a word boundary,
"\s" a whitespace character, "\d" a digit, "(a|b)" an alternative and "?",
"*" and "+" repeat the element before them. Escape the characters ".", "(",
")", "[", "]", "{", "}", "|", "?", "*", "+", "^" and "$" with a backslash
when you mean them literally, for example "Map\.insert\(" to find calls of
Map.insert.

## Tips

- Start with a narrow path and a precise pattern; widen them step by step
  when nothing is found.
- Use file_pattern to skip generated files, build output and vendored code.
  A search over a large directory without a file_pattern is slow and returns
  matches in files that do not matter, such as logs and lock files.
- Raise context_lines when a match needs more surrounding code to be
  understood, and lower it to 0 when you only need the locations.
- Prefer a definition query to a regular expression when you look for where a
  DidaRor definition lives: it ignores comments and mere mentions.
- To find every use of a definition, search with the kind "regex" for its
  name with word boundaries, for example "\bparse_config\b", after you have
  found the definition itself with a definition query, and then read all of its
  callers.
- Combine several searches in one request when you look for related things,
  such as a type, its constructor and its tests.
- Searching is cheaper than reading: search first to find the few files that
  matter, then read only those files with the file tools. Do not read a whole
  directory file by file to find one definition.)txt";

}  // namespace

// The constant is local to this source file, so this function is how system_prompt() and the tests
// reach it. The view points at a string literal, which lives as long as the program: callers may
// keep it, and nothing is copied here. The constant is constexpr, so the text is ready even for
// code that runs while other static values are still being built.
std::string_view todo_guide() { return kTodoGuide; }
std::string_view search_files_guide() { return kSearchFilesGuide; }

}  // namespace tarnwick
