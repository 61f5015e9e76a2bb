// The worker pool: one set of threads for the whole process, started when work first needs
// them, sized from the processors this process may run on.
#include "common.h"

#include <sched.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

namespace common {

// ---- processors ---------------------------------------------------------------------

std::optional<int> _cpu_quota(const fs::path& cgroup_root, std::string_view self_cgroup)
{
    // cgroup v2: the line "0::/path" of /proc/self/cgroup; every level of the path may cap it.
    std::string path;
    std::istringstream lines{std::string(self_cgroup)};
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("0::")) path = line.substr(3);
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<fs::path> levels{cgroup_root};
    for (const fs::path& part : fs::path(path).relative_path()) {
        if (part.empty()) continue;
        if (part == "..") return std::nullopt;
        levels.push_back(levels.back() / part);
    }
    std::optional<int> quota;
    for (const fs::path& dir : levels) {
        std::ifstream in(dir / "cpu.max");
        std::string max, period;
        if (!(in >> max >> period) || max == "max") continue;
        try {
            const double q = std::stod(max), p = std::stod(period);
            if (q > 0 && p > 0) {
                const int n = static_cast<int>(std::min(std::ceil(q / p), 1e6));
                quota = quota ? std::min(*quota, n) : n;
            }
        } catch (const std::exception&) {  // not numbers: no cap from this level
        }
    }
    return quota;
}

int usable_cpus()
{
    int n = 0;
    for (int size = 1024; size <= (1 << 20) && n == 0; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<unsigned>(size));
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<unsigned>(size));
        if (sched_getaffinity(0, bytes, set) == 0) n = CPU_COUNT_S(bytes, set);
        CPU_FREE(set);
        if (n == 0 && errno != EINVAL) break;
    }
    if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::ifstream self("/proc/self/cgroup");
    const std::string text((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    if (const std::optional<int> quota = _cpu_quota("/sys/fs/cgroup", text)) n = std::min(n, *quota);
    return std::max(1, n);
}

// ---- the pool -----------------------------------------------------------------------

struct Batch::State {
    std::function<void(std::size_t)> fn;
    std::size_t n = 0;
    std::size_t next = 0;       // first call not taken yet
    bool closed = false;        // nothing more is handed out
    bool compute = true;        // counts against the processors' share
    std::size_t most = 0;       // pool threads that may work on it at once
    std::size_t helpers = 0;    // pool threads on it now
    StopFlag stop;              // the job of the thread that made it
    std::vector<char> finished;
    std::vector<std::exception_ptr> failures;
    std::condition_variable changed;  // a call ended, or a helper left
};

namespace {

struct Pool {
    std::mutex mutex;
    std::condition_variable work;     // a batch was queued
    std::deque<Batch::State*> queue;  // batches with calls left to hand out
    std::size_t idle = 0;             // threads waiting for work
    std::size_t computing = 0;        // threads on compute batches
    const std::size_t share = static_cast<std::size_t>(usable_cpus() - 1);  // besides the callers

    // The first batch a free thread may join, dropping those with nothing left.
    Batch::State* find()
    {
        for (auto it = queue.begin(); it != queue.end();) {
            Batch::State* b = *it;
            if (b->closed || b->next >= b->n) {
                it = queue.erase(it);
                continue;
            }
            if (b->helpers < b->most && (!b->compute || computing < share)) return b;
            ++it;
        }
        return nullptr;
    }

    // Runs call i of b with the lock released; the lock is held again on return.
    static void run(Batch::State& b, std::size_t i, std::unique_lock<std::mutex>& lock)
    {
        lock.unlock();
        std::exception_ptr failure;
        {
            const StopScope scope(b.stop);
            try {
                b.fn(i);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        lock.lock();
        b.failures[i] = failure;
        b.finished[i] = 1;
        b.changed.notify_all();
    }

    void serve()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            Batch::State* b;
            ++idle;
            work.wait(lock, [&] { return (b = find()) != nullptr; });
            --idle;
            ++b->helpers;
            if (b->compute) ++computing;
            while (!b->closed && b->next < b->n) run(*b, b->next++, lock);
            if (b->compute) --computing;
            --b->helpers;
            b->changed.notify_all();
            work.notify_all();  // a compute place may have come free
        }
    }

    // Starts threads until `wanted` are free (as many as can be had).
    void grow(std::size_t wanted)
    {
        for (; idle < wanted; ++idle) {
            try {
                std::thread([this] {
                    std::unique_lock lock(mutex);
                    --idle;  // counted as free from its start
                    lock.unlock();
                    serve();
                }).detach();
            } catch (const std::system_error&) {  // no more threads: the callers do the work
                break;
            }
        }
    }
};

// Never destroyed: its threads wait for work until the process ends.
Pool& pool()
{
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

Batch::Batch(std::size_t n, std::function<void(std::size_t)> fn, int threads) : s_(std::make_unique<State>())
{
    Pool& p = pool();
    s_->fn = std::move(fn);
    s_->n = n;
    s_->compute = threads <= 0;
    s_->most = std::min(n, s_->compute ? p.share : static_cast<std::size_t>(threads));
    s_->stop = current_stop();
    s_->finished.assign(n, 0);
    s_->failures.resize(n);
    if (s_->most == 0) return;
    std::lock_guard lock(p.mutex);
    p.queue.push_back(s_.get());
    p.grow(s_->compute ? std::min(s_->most, p.share - std::min(p.share, p.computing)) : s_->most);
    p.work.notify_all();
}

Batch::~Batch()
{
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    s_->closed = true;
    std::erase(p.queue, s_.get());
    s_->changed.wait(lock, [&] { return s_->helpers == 0; });
}

bool Batch::run_here(std::size_t i)
{
    std::unique_lock lock(pool().mutex);
    if (s_->closed || s_->next != i || i >= s_->n || s_->helpers >= s_->most) return false;
    ++s_->helpers;  // counted among the threads on it, which stay within `most`
    Pool::run(*s_, s_->next++, lock);
    --s_->helpers;
    s_->changed.notify_all();
    return true;
}

void Batch::wait(std::size_t i)
{
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    while (i < s_->n && !s_->finished[i]) {
        if (s_->closed && s_->next <= i) return;  // never to run
        if (!s_->closed && s_->next <= i)
            Pool::run(*s_, s_->next++, lock);
        else
            s_->changed.wait(lock);
    }
    if (i < s_->n && s_->failures[i]) std::rethrow_exception(s_->failures[i]);
}

void Batch::wait_all()
{
    std::exception_ptr first;
    for (std::size_t i = 0; i < s_->n; ++i) {
        try {
            wait(i);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void Batch::close()
{
    std::lock_guard lock(pool().mutex);
    s_->closed = true;
}

// ---- loops --------------------------------------------------------------------------

int job_count(int requested)
{
    return requested > 0 ? std::min(requested, MAX_JOBS) : DEFAULT_JOBS;
}

namespace {

// What one task has said so far, and how it ended.
struct Slot {
    std::vector<Report> lines;
    bool finished = false;
    std::exception_ptr failure;
};

}  // namespace

void run_ordered(std::size_t n, int workers, const OrderedTask& task, const Reporter& sink)
{
    if (workers <= 1 || n <= 1) {
        for (std::size_t i = 0; i < n; ++i) {
            check_stop();
            task(i, sink);
        }
        return;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots(n);
    const std::thread::id caller = std::this_thread::get_id();
    Batch batch(
        n,
        [&](std::size_t i) {
            // A task run on the calling thread has its turn already: its lines go out at once.
            const bool here = std::this_thread::get_id() == caller;
            const Reporter report{[&, i, here](const Report& r) {
                if (here) return sink.send(r);
                std::lock_guard guard(mutex);
                slots[i].lines.push_back(r);
                changed.notify_all();
            }};
            std::exception_ptr failure;
            try {
                check_stop();  // a stopped job hands out nothing more
                task(i, report);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard guard(mutex);
            slots[i].finished = true;
            slots[i].failure = failure;
            changed.notify_all();
        },
        workers);

    // Released in index order on this thread; a task's lines go out as soon as every task
    // before it has ended, and while it runs once its turn has come. A task no worker has
    // taken when its turn comes is run here.
    std::exception_ptr failure;
    for (std::size_t i = 0; i < n && !failure; ++i) {
        batch.run_here(i);
        std::size_t sent = 0;
        for (;;) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return slots[i].finished || slots[i].lines.size() > sent; });
            std::vector<Report> fresh(slots[i].lines.begin() + static_cast<std::ptrdiff_t>(sent), slots[i].lines.end());
            sent = slots[i].lines.size();
            const bool finished = slots[i].finished && fresh.empty();
            lock.unlock();
            try {
                for (const Report& r : fresh) sink.send(r);
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            if (finished) {
                failure = slots[i].failure;
                break;
            }
        }
        if (failure) batch.close();  // the tasks after it would be thrown away
    }
    batch.close();
    if (failure) std::rethrow_exception(failure);
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn)
{
    Batch batch(n, [&](std::size_t i) {
        check_stop();
        fn(i);
    });
    batch.wait_all();
}

}  // namespace common
