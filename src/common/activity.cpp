// Live activity of a job's models: a thread-local record of the model each worker is on.
#include "common.h"

#include <chrono>

namespace common {

namespace {

struct Live {
    ActivitySink sink;
    Activity now;
    std::int64_t finished_bytes = 0;  // of the model's transfers that have ended
    std::int64_t transfer = 0;        // of the one under way
    std::chrono::steady_clock::time_point told{};
};

thread_local ActivitySink current_sink;
thread_local Live* current_model = nullptr;

constexpr auto EVERY = std::chrono::milliseconds(100);

void tell(Live& live, bool always)
{
    const auto t = std::chrono::steady_clock::now();
    if (!always && t - live.told < EVERY) return;
    live.told = t;
    try {
        live.sink(live.now);
    } catch (...) {
        // what the job does never depends on who watches it
    }
}

}  // namespace

ActivityScope::ActivityScope(ActivitySink sink) : previous(current_sink)
{
    if (sink) current_sink = std::move(sink);
}

ActivityScope::~ActivityScope() { current_sink = std::move(previous); }

ActivitySink current_activity_sink() { return current_sink; }

ModelActivity::ModelActivity(const ActivitySink& sink, int index, std::string label)
{
    if (!sink) return;
    current_model = new Live{sink, Activity{index, std::move(label), Stage::download, 0, 0, 0}};
    tell(*current_model, true);
}

ModelActivity::~ModelActivity()
{
    Live* live = current_model;
    if (!live) return;
    current_model = nullptr;
    live->now.stage = Stage::finished;
    live->now.current = live->now.expected = 0;
    tell(*live, true);
    delete live;
}

void note_stage(Stage stage)
{
    if (Live* live = current_model) {
        live->now.stage = stage;
        live->now.current = live->now.expected = 0;
        tell(*live, true);
    }
}

void note_transfer(std::int64_t now, std::int64_t total)
{
    Live* live = current_model;
    if (!live) return;
    if (now < live->transfer) live->finished_bytes += live->transfer;  // a new transfer began
    live->transfer = now;
    live->now.bytes = live->finished_bytes + now;
    live->now.current = now;
    live->now.expected = total;
    tell(*live, total > 0 && now == total);
}

}  // namespace common
