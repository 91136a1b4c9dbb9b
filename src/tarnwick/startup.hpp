#pragma once
// Start-up: gives every module-level value of the program its initial value, once, before the event loop
// runs any task.

namespace tarnwick {

void initialize_module_values(int argc, char** argv);

}  // namespace tarnwick
