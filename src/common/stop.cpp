// Stopping a job: its flag, reached by every thread working for it through a thread-local
// pointer that the worker pool hands on.
#include "common.h"

#include <cerrno>
#include <csignal>

namespace common {

namespace {

thread_local StopFlag current;

}  // namespace

StopFlag make_stop_flag()
{
    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the flag");
    return std::make_shared<std::atomic<bool>>(false);
}

StopScope::StopScope(StopFlag flag) : previous(current)
{
    if (flag) current = std::move(flag);
}

StopScope::~StopScope() { current = std::move(previous); }

StopFlag current_stop() { return current; }

bool stop_requested()
{
    const StopFlag& flag = current;
    return flag && flag->load(std::memory_order_relaxed);
}

void check_stop()
{
    if (stop_requested()) throw Cancelled();
}

bool process_alive(long pid)
{
    if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid))) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace common
