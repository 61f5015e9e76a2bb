/*
 * A mutex-guarded FIFO whose reader moves out the oldest event, or gets nullopt at once when none
 * is queued.
 */
#include "app/events.h"

namespace app {

void EventQueue::put(Event event)
{
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::optional<Event> EventQueue::get_nowait()
{
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

}  // namespace app
