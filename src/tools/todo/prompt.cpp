#include "tools/todo/todo.hpp"

namespace tools::todo {

// Returns a reference to a single string that lives until the program ends, so callers can keep
// the reference and need no copy. The action names in the text (`read`, `create`, `add_task`,
// `update`, `mark_progress`, `mark_completed`) have to stay those that parse_todo_args accepts.
const std::string& prompt() {
  // Built on the first call and reused afterwards; the language guarantees that this happens once
  // even if several threads arrive together. In the raw literal, line breaks, quotes and
  // backslashes count exactly as written, so rewrapping a paragraph changes the text. A closing
  // parenthesis directly followed by a double quote would end the literal early, so that pair must
  // not appear in the guide.
  static const std::string text = R"(# Todo Tool

## Purpose

The `todo` tool keeps a structured task list for the current session. Use it to plan complex coding work,
break it into concrete steps and track their progress, so that both you and the user can see what has been
done, what is under way and what is still open.

## When to Use This Tool

### Reading the list

Read the todo list often to stay aware of the current state of the work:

- at the beginning of a conversation, to see whether work is already planned or under way;
- before starting a new task, to place it among the existing ones;
- when you are unsure what to do next;
- after finishing a task, to pick the next one and see what remains;
- every few messages during a long piece of work, and periodically to keep on track.

To read the list, call the tool with `action` set to `read` and no other parameters.

### Writing to the list

Create or update the list in these situations:

1. **Complex multi-step tasks**: when a task needs three or more distinct steps or actions.
2. **Non-trivial work**: tasks that need careful planning or several operations.
3. **Explicit requests**: when the user asks you to keep a todo list.
4. **Several tasks**: when the user gives you a list of things to do (numbered or separated by commas).
5. **New instructions**: when new requirements arrive, record them as tasks right away.
6. **Starting a task**: mark it as in progress *before* you begin working on it. Ideally only one task is in
   progress at a time.
7. **Finishing a task**: mark it as completed right after it is done, and add any follow-up tasks that you
   discovered on the way.

## When NOT to Use This Tool

Skip the tool when:

1. there is only a single, straightforward task;
2. the task is trivial and tracking it brings no benefit;
3. the work can be done in fewer than three trivial steps;
4. the request is purely conversational or informational.

In these cases just do the work directly.

## Important Considerations

- Every task has an identifier (`id`); use it as `task_id` for the `update`, `mark_progress` and
  `mark_completed` actions.
- The `create` action replaces the whole list. Write its `content` as a numbered list, one task per line,
  or mark each task with `<task>...</task>` tags.
- Creation and update times are recorded automatically for every task.
- The list persists across calls and turns of the session; it is reloaded before every action.
- `update` sets status, priority and notes from the call: pass them again when they should stay.

## Example

The user asks: "Add a dark mode toggle to the settings page, make sure the tests cover it, and check that
the build still passes."

A good plan, created with `action` `create` and this content:

```
1. Find the settings page component and how themes are applied
2. Add the dark mode state and the toggle to the settings page
3. Apply the dark theme styles across the application
4. Write tests for the toggle and the theme switch
5. Run the tests and the build, and fix any failures
```

Then mark item 1 as in progress with `mark_progress`, work on it, mark it completed with
`mark_completed`, and continue with the next item.

## Workflow Tips

1. **Read first**: check for an existing list before you create a new one.
2. **Create**: plan the whole piece of work at once with `create`.
3. **Add incrementally**: use `add_task` for tasks that come up later.
4. **Mark progress**: use `mark_progress` when you start a task.
5. **Mark completed**: use `mark_completed` as soon as a task is done.
6. **Use notes**: keep decisions, findings and blockers in a task's `notes`.
7. **Review regularly**: read the list to keep the plan and the work in step.

## Best Practice Workflow

1. Create high-level todo items for the whole request at once.
2. Explore the code to understand what each item involves.
3. Refine the items into concrete subtasks with `add_task` or `update` as you learn more.
4. Mark each task in progress when you start it and completed promptly when it is done, so the list always
   shows the true state of the work.
)";
  // The text starts with the heading, without a blank line before it, because the heading follows
  // the opening parenthesis directly; it ends with one line feed.
  return text;
}

}  // namespace tools::todo
