/*
 * Logs at ERROR, under target tolv_service, that a task was left running, with the wait in
 * milliseconds.
 */
#include "main/task_join.hpp"

namespace tolv::main {

void log_task_abandoned(std::string_view task, std::chrono::milliseconds deadline) {
  TOLV_ERROR("tolv_service", "task abandoned at shutdown",
             {{"task", task}, {"waited_ms", static_cast<std::int64_t>(deadline.count())}});
}

}  // namespace tolv::main
