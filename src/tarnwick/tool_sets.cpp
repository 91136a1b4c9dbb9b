// The built-in tool sets of the agent.
#include "file/manager.hpp"
#include "tarnwick/tarnwick.hpp"
#include "tools/apply_patch/apply_patch.hpp"
#include "tools/execute_command/execute_command.hpp"
#include "tools/list_files/list_files.hpp"
#include "tools/read_file/read_file.hpp"
#include "tools/search_files/search_files.hpp"
#include "tools/todo/todo.hpp"
#include "tools/todo/todo_list.hpp"
#include "tools/unlimited_ocr/unlimited_ocr.hpp"
#include "tools/web_fetch/web_fetch.hpp"
#include "tools/web_search/web_search.hpp"
#include "tools/write_to_file/write_to_file.hpp"

namespace tarnwick {

namespace {

// Restricted set: list, read and write files; with web search also the web tools.
void add_restricted_tools(agent::Agent& agent, const std::string& cwd, const file::Manager& files,
                          bool web_search) {
  agent.add_agent_tool(tools::list_files::create(files).to_agent_tool(), true);
  agent.add_agent_tool(tools::read_file::create(files).to_agent_tool(), true);
  agent.add_agent_tool(tools::write_to_file::create(cwd).to_agent_tool(), true);
  if (!web_search) return;
  agent.add_agent_tool(tools::web_search::create().to_agent_tool(), true);
  agent.add_agent_tool(tools::web_fetch::create().to_agent_tool(), true);
}

// Full set: run commands, list, read, keep a task list, search, read documents, then change files with
// apply_patch when the model is trained for it, else with write_to_file.
void add_full_tools(agent::Agent& agent, const std::string& cwd, const file::Manager& files) {
  agent.add_agent_tool(tools::execute_command::create(cwd).to_agent_tool(), true);
  agent.add_agent_tool(tools::list_files::create(files).to_agent_tool(), true);
  agent.add_agent_tool(tools::read_file::create(files).to_agent_tool(), true);
  // The task list: the agent's id source, the system clock, the agent's working directory.
  auto list =
      std::make_shared<tools::todo::Todo>(tools::todo::Todo::create(agent.uuid_source(), nullptr, cwd));
  agent.add_agent_tool(tools::todo::create(std::move(list)).to_agent_tool(), true);
  agent.add_agent_tool(tools::search_files::create(cwd).to_agent_tool(), true);
  agent.add_agent_tool(tools::unlimited_ocr::create(cwd).to_agent_tool(), true);
  if (agent.model().supports_apply_patch) {
    agent.add_tool(tools::apply_patch::create(cwd), true);
  } else {
    agent.add_tool(tools::write_to_file::create(cwd), true);
  }
}

}  // namespace

void setup_agent(agent::Agent& agent, const std::string& cwd, bool restricted, bool web_search) {
  const file::Manager files = file::manager(cwd);
  if (restricted) {
    add_restricted_tools(agent, cwd, files, web_search);
  } else {
    add_full_tools(agent, cwd, files);
  }
}

}  // namespace tarnwick
