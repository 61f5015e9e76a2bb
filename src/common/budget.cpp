// The memory budget of a job: the big buffers of all its workers claimed against one total.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "common/common.h"

namespace common {

namespace {

// Accounts for big buffers without allocating them. One Budget, shared by all threads behind its
// mutex, holds the total and what is in use; a MemoryClaim adds its bytes when built or grown and
// returns them when shrunk or destroyed. A thread that holds nothing waits for room, while one
// that holds some goes on, so use can pass the total. Each claim remembers the thread it counts
// against, so another thread may release it.
constexpr std::uint64_t DEFAULT_BUDGET = std::uint64_t(3) << 29;  // 1.5 GiB

// held splits used by owner. Entries that fall to zero are erased, so being in the map means
// holding memory.
struct Budget {
    std::mutex mutex;
    std::condition_variable freed;
    std::uint64_t total = 0;  // 0: not chosen yet
    std::uint64_t used = 0;
    std::size_t waiting = 0;
    std::unordered_map<std::thread::id, std::uint64_t> held;  // by the thread that claimed
};

// A local static is built once, at first use, even if several threads arrive together.
Budget& budget()
{
    static Budget b;
    return b;
}

std::uint64_t default_budget()
{
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // Half the physical memory, up to the default: 2 GiB of memory gives 1 GiB, 8 GiB gives 1.5
    // GiB. If sysconf fails, the default stands.
    if (pages > 0 && page > 0) return std::min(DEFAULT_BUDGET, std::uint64_t(pages) * std::uint64_t(page) / 2);
    return DEFAULT_BUDGET;
}

// Under the lock.
std::uint64_t total_of(Budget& b)
{
    if (b.total == 0) b.total = default_budget();
    return b.total;
}

[[noreturn]] void refuse(const std::string& what, std::uint64_t bytes, std::uint64_t total)
{
    throw std::runtime_error("Mémoire insuffisante : " + what + " demande " + size_text(bytes) +
                             ", au-delà du budget de " + size_text(total));
}

// Gives `bytes` back, under the lock.
void give_back(Budget& b, std::uint64_t bytes, std::thread::id owner)
{
    b.used -= bytes;
    auto it = b.held.find(owner);
    if (it != b.held.end()) {
        // The min keeps this unsigned count from wrapping below zero.
        it->second -= std::min(it->second, bytes);
        if (it->second == 0) b.held.erase(it);
    }
    // Wakes every waiter, as each wants a different size and the first one woken might not fit.
    b.freed.notify_all();
}

}  // namespace

std::uint64_t memory_budget()
{
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return total_of(b);
}

void use_memory_budget(const Config& config)
{
    const std::uint64_t bytes = config.memory_budget;
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    b.total = bytes ? bytes : default_budget();
    // Waiters compare with the total afresh, so a raised budget can let them through at once.
    b.freed.notify_all();
}

std::uint64_t memory_claimed()
{
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.used;
}

// Looks at claims counted against the calling thread; one made elsewhere and moved here still
// counts for its maker.
bool memory_held()
{
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.held.count(std::this_thread::get_id()) > 0;
}

std::size_t memory_waiting()
{
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    return b.waiting;
}

// Go get one decimal and a comma, Mo round down, Ko round up: 1.5 GiB gives "1,5 Go" and a single
// byte "1 Ko".
std::string size_text(std::uint64_t bytes)
{
    char buf[48];
    if (bytes >= (std::uint64_t(1) << 30))
        std::snprintf(buf, sizeof buf, "%.1f Go", double(bytes) / double(std::uint64_t(1) << 30));
    else if (bytes >= (std::uint64_t(1) << 20))
        std::snprintf(buf, sizeof buf, "%llu Mo", static_cast<unsigned long long>(bytes >> 20));
    else
        std::snprintf(buf, sizeof buf, "%llu Ko", static_cast<unsigned long long>((bytes + 1023) >> 10));
    std::string text = buf;
    if (auto dot = text.find('.'); dot != std::string::npos) text[dot] = ',';
    return text;
}

MemoryClaim::MemoryClaim(std::uint64_t bytes, const std::string& what)
{
    Budget& b = budget();
    std::unique_lock lock(b.mutex);
    const std::uint64_t total = total_of(b);
    // Refused before any waiting, since no release could make enough room.
    if (bytes > total) refuse(what, bytes, total);
    const auto me = std::this_thread::get_id();
    // A worker holding nothing waits for room; one already holding memory goes on, since
    // the others may be waiting for what it holds.
    if (!b.held.count(me) && b.used + bytes > b.total) {
        // A stopped job does not wait for room: it looks at its flag every tenth of a second.
        ++b.waiting;
        // The mutex is released during the wait and held again when the condition is tested.
        while (!b.freed.wait_for(lock, std::chrono::milliseconds(100), [&] { return b.used + bytes <= b.total; })) {
            if (stop_requested()) {
                --b.waiting;
                throw Cancelled();
            }
        }
        --b.waiting;
        if (bytes > b.total) refuse(what, bytes, b.total);  // the budget was lowered meanwhile
    }
    b.used += bytes;
    // A claim of 0 bytes adds no entry, so its thread still counts as holding nothing.
    if (bytes) b.held[me] += bytes;
    bytes_ = bytes;
    owner_ = me;
}

// Never waits. With 90 of 100 in use, growing a claim from 20 to 40 throws BudgetBusy if within is
// set; otherwise use rises to 110.
void MemoryClaim::grow(std::uint64_t bytes, const std::string& what, bool within)
{
    if (bytes <= bytes_) return;
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    const std::uint64_t total = total_of(b);
    if (bytes > total) refuse(what, bytes, total);
    if (within && b.used + (bytes - bytes_) > total)
        throw BudgetBusy("Mémoire insuffisante : " + what + " demande " + size_text(bytes) +
                             ", au-delà de ce qui reste du budget de " + size_text(total),
                         bytes);
    if (bytes_ == 0) owner_ = std::this_thread::get_id();  // an empty claim counts against its grower
    b.used += bytes - bytes_;
    b.held[owner_] += bytes - bytes_;
    bytes_ = bytes;
}

// Takes the new size, not the amount to return: a claim of 50 shrunk to 20 gives back 30.
void MemoryClaim::shrink_to(std::uint64_t bytes)
{
    if (bytes >= bytes_) return;
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    give_back(b, bytes_ - bytes, owner_);
    bytes_ = bytes;
}

MemoryClaim::~MemoryClaim()
{
    if (!bytes_) return;
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    give_back(b, bytes_, owner_);
}

// The source drops to 0, so its destructor returns nothing and the bytes are counted once.
MemoryClaim::MemoryClaim(MemoryClaim&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)), owner_(other.owner_) {}

MemoryClaim& MemoryClaim::operator=(MemoryClaim&& other) noexcept
{
    if (this != &other) {
        // old takes over the present claim and gives it back at the end of this block.
        MemoryClaim old(std::move(*this));
        bytes_ = std::exchange(other.bytes_, 0);
        owner_ = other.owner_;
    }
    return *this;
}

}  // namespace common
