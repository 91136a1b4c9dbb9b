#pragma once
// Start-up: gives every module-level value of the program below the command front ends its initial value,
// once, before the event loop runs any task (the front ends add theirs: cmd::main::initialize_module_values).

namespace tarnwick {

void initialize_module_values(int argc, char** argv);

}  // namespace tarnwick
