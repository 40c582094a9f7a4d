// The bridge's tasks: every action, quick set-up and handler task runs on a
// task of its own, taken by a pool of threads that grows with the number of
// tasks running at once. Idle threads leave after a while, and all of them
// leave when the engine shuts down (RetireIdleWorkers), so a stopped core
// keeps no thread of its own.
//
//   bridge::Go([r = std::move(result)]() mutable { r.success(true); });
//   bridge::LiveTasks();   // queued + running
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quarl::bridge {

using Task = std::move_only_function<void()>;

// Runs `task` on a pool thread; returns at once.
void Go(Task task);
// Tasks queued or running.
int64_t LiveTasks();
// Pool threads alive (idle or busy).
int64_t TaskThreads();
// Every idle pool thread leaves now, and every busy one when its current task
// ends and nothing is queued. Threads that pick a task later stay.
void RetireIdleWorkers();
// Waits until no pool thread is left (each has stopped running tasks; the
// system thread may take a moment more to vanish); false after `timeout`.
bool WaitNoTaskThreads(std::chrono::milliseconds timeout);

}  // namespace quarl::bridge
