// A bounded pool of worker threads whose output keeps the order of the tasks.
#include "common.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace common {

namespace {

struct Line {
    int done, total;
    std::string message;
};

// What one task has said so far, and how it ended.
struct Slot {
    std::vector<Line> lines;
    bool finished = false;
    std::exception_ptr failure;
};

}  // namespace

int job_count(int requested)
{
    if (requested > 0) return std::min(requested, MAX_JOBS);
    const std::string text = env_or("TESSELBOX_JOBS", "");
    if (!text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos) {
        const int n = std::stoi(text);
        if (n > 0) return std::min(n, MAX_JOBS);
    }
    return DEFAULT_JOBS;
}

void run_ordered(std::size_t n, int workers, const OrderedTask& task, const ProgressCallback& sink)
{
    const auto deliver = [&sink](int done, int total, const std::string& message) {
        if (sink) sink(done, total, message);
    };
    if (workers <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) {
            check_stop();
            task(i, deliver);
        }
        return;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots(n);
    std::size_t next = 0;  // first task not handed out yet
    bool stop = false;     // hand out nothing more

    const StopFlag job = current_stop();
    auto work = [&] {
        const StopScope scope(job);
        std::unique_lock lock(mutex);
        while (!stop && next < n) {
            const std::size_t i = next++;
            lock.unlock();
            const ProgressCallback report = [&, i](int done, int total, const std::string& message) {
                std::lock_guard guard(mutex);
                slots[i].lines.push_back({done, total, message});
                changed.notify_all();
            };
            std::exception_ptr failure;
            try {
                check_stop();  // a stopped job hands out nothing more
                task(i, report);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            slots[i].finished = true;
            slots[i].failure = failure;
            if (failure) stop = true;  // the tasks after it would be thrown away
            changed.notify_all();
        }
    };

    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(workers), n);
    threads.reserve(count);
    std::exception_ptr failure;
    try {
        for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work);
    } catch (...) {  // no thread could be started: the ones running carry on
        if (threads.empty()) failure = std::current_exception();
    }

    // Released in index order on this thread; a task's lines go out as soon as every task
    // before it has ended, and while it runs once its turn has come.
    for (std::size_t i = 0; i < n && !failure; ++i) {
        std::size_t sent = 0;
        for (;;) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return slots[i].finished || slots[i].lines.size() > sent; });
            std::vector<Line> fresh(slots[i].lines.begin() + static_cast<std::ptrdiff_t>(sent), slots[i].lines.end());
            sent = slots[i].lines.size();
            const bool finished = slots[i].finished && fresh.empty();
            lock.unlock();
            try {
                for (const Line& l : fresh) deliver(l.done, l.total, l.message);
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            if (finished) {
                failure = slots[i].failure;
                break;
            }
        }
    }

    {
        std::lock_guard guard(mutex);
        stop = true;
    }
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn)
{
    std::vector<std::exception_ptr> failures(n);
    std::atomic<std::size_t> next{0};
    const StopFlag job = current_stop();
    auto work = [&] {
        const StopScope scope(job);
        for (std::size_t i; (i = next++) < n;) {
            try {
                check_stop();
                fn(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());  // read from sysfs
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < std::min(n, cores); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (...) {  // no more threads: the ones there take the rest
            break;
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
    for (const std::exception_ptr& f : failures)
        if (f) std::rethrow_exception(f);
}

}  // namespace common
