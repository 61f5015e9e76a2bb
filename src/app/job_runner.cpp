/*
 * Runs the export jobs and lookups on background threads and hands their outcome to the window as
 * Qt signals. A job first claims the single job slot in begin_job, then its worker posts events to
 * the shared queue; a timer on the runner's own thread drains that queue, and the job's closing
 * event frees the slot. Faction loading and map counting bypass the slot, so they can run beside a
 * job. Per-model activity travels apart from the queue, on a mutex-guarded board whose version
 * number tells drain when to publish it.
 */
#include "app/job_runner.h"

#include <QTimer>

#include "environment/environment.h"
#include "export/pipeline.h"
#include "maps/maps.h"
#include "sources/sources.h"

namespace app {

namespace {

// Runs `body`; any failure becomes the event `on_failure` makes from its message.
template <class Body, class OnFailure>
void guarded(const Queue& q, Body body, OnFailure on_failure)
{
    // Cancelled has its own handler ahead of std::exception, so a requested stop is reported as
    // such and not as a failure. The last handler matters because an exception that escapes a
    // std::thread's function terminates the program.
    try {
        body();
    } catch (const common::Cancelled&) {
        q->put(CancelledEvent{});
    } catch (const std::exception& e) {
        q->put(on_failure(std::string(e.what())));
    } catch (...) {
        q->put(on_failure(std::string("erreur inconnue")));
    }
}

// A job's reporter for the window: what is said at a place of the count moves the bar, the
// status line and the log; what is said outside it (an environment job's lines, a save or a
// mat that failed) goes to the log alone.
common::Reporter poster(const Queue& q)
{
    // Held by shared_ptr so that copies of the reporter work on one MemoryTrim.
    auto trim = std::make_shared<common::MemoryTrim>();  // on the job's threads, as the command line
    return {[q, trim](const common::Report& r) {
        if (r.counted) {
            trim->after(r.done);
            q->put(ProgressEvent{r.done, r.total, r.text});
        } else {
            q->put(LogEvent{r.text});
        }
    }};
}

// Leaves faction at its default of -1, which emit_event takes as the failure of the whole job.
Event job_error(std::string message) { return ErrorEvent{std::move(message)}; }

// " — ⚠ {n} échec(s)" when n is not 0.
std::string failures_suffix(int n)
{
    // 0 gives an empty string, 1 gives " — ⚠ 1 échec" and 3 gives " — ⚠ 3 échecs".
    return n ? " — ⚠ " + std::to_string(n) + (n > 1 ? " échecs" : " échec") : "";
}

// Merges the lambdas into one overload set for std::visit. An Event alternative that no lambda
// accepts is a compile error, so a new event type cannot be forgotten in emit_event.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

}  // namespace

JobRunner::JobRunner(common::Config config, Registry registry, QObject* parent)
    : QObject(parent), q(std::make_shared<EventQueue>()), config_(std::move(config)), registry_(std::move(registry))
{
    timer_ = new QTimer(this);
    // Single shot, and started again only at the end of drain: a slow slot, or one that runs a
    // nested event loop, cannot cause a second drain inside the first.
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &JobRunner::drain);
    timer_->start(100);
}

JobRunner::~JobRunner()
{
    // Every flag is raised before the first join, so the threads wind down together instead of one
    // after another. The destructor then waits until all of them have returned.
    for (Thread& t : threads_) t.stop->store(true);
    reap(true);
}

// Starts a thread that runs the body under its stop flag and records it for reap. The body should
// catch its own exceptions, as nothing here does.
template <class Body>
void JobRunner::launch(common::StopFlag stop, Body body)
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([stop, ended, body = std::move(body)]() mutable {
        {
            const common::StopScope scope(stop);
            body();
        }
        // Set after the body and its StopScope are finished, so a join made on seeing this flag
        // has almost nothing left to wait for.
        ended->store(true);
    });
    threads_.push_back(Thread{std::move(thread), std::move(stop), std::move(ended)});
}

// Joins the threads that have ended (every thread, when `all`).
void JobRunner::reap(bool all)
{
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (all || it->ended->load()) {
            // The join must come before the erase: destroying a std::thread that is still joinable
            // calls std::terminate.
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void JobRunner::load_factions(const std::string& source_key)
{
    // The thread works on its own copies and does not capture the runner. Its stop flag is a fresh
    // one that cancel() does not reach; only the destructor raises it.
    launch(common::make_stop_flag(), [q = q, registry = registry_, source_key] { _load_factions(q, registry, source_key); });
}

void JobRunner::count_maps(const std::string& mod_path)
{
    launch(common::make_stop_flag(), [q = q, config = config_, mod_path] {
        // Stays -1 when the extraction throws a standard exception; the event is posted all the
        // same, so the window gets its answer.
        int n = -1;
        try {
            n = static_cast<int>(build_maps::extract_maps(config, mod_path).size());
        } catch (const std::exception&) {
            // the export will say why
        }
        q->put(MapsCountEvent{mod_path, n});
    });
}

// Claims the job slot, or gives false and changes nothing while a job is running. Each job gets a
// new stop flag, so a stop meant for the previous one cannot affect it. Raising the board's
// version makes the next drain publish the emptied list.
bool JobRunner::begin_job()
{
    if (busy()) return false;
    job_stop_ = common::make_stop_flag();
    std::lock_guard lock(board_->mutex);
    board_->models.clear();
    ++board_->version;
    return true;
}

void JobRunner::end_job() { job_stop_.reset(); }

bool JobRunner::start_models(const std::string& source_key, std::vector<QueuedFaction> factions)
{
    if (!begin_job()) return false;
    // The sink holds the board weakly: it does not prolong its life, and a report that comes after
    // the board is gone is dropped.
    std::weak_ptr<Board> board = board_;
    common::ActivitySink activity = [board](const common::Activity& a) {
        auto b = board.lock();
        if (!b) return;
        std::lock_guard lock(b->mutex);
        // The board holds just the latest stage of each model still at work; a later report for
        // the same model replaces the earlier one.
        if (a.stage == common::Stage::finished) b->models.erase(a.model);
        else b->models[a.model] = a;
        ++b->version;
    };
    // Each model leaves the board as it ends, so a new faction finds it empty.
    launch(job_stop_, [q = q, config = config_, registry = registry_, source_key, factions = std::move(factions), activity] {
        worker_models(q, config, registry, source_key, factions, activity);
    });
    return true;
}

bool JobRunner::start_environment(const std::string& out_zip)
{
    if (!begin_job()) return false;
    launch(job_stop_, [q = q, config = config_, out_zip] { worker_environment(q, config, out_zip); });
    return true;
}

bool JobRunner::start_maps(const std::string& mod_path, const std::string& out_zip)
{
    if (!begin_job()) return false;
    launch(job_stop_, [q = q, config = config_, mod_path, out_zip] { worker_maps(q, config, mod_path, out_zip); });
    return true;
}

bool JobRunner::start_catalogue(std::vector<std::string> mods, const std::string& out)
{
    if (!begin_job()) return false;
    launch(job_stop_, [q = q, config = config_, mods = std::move(mods), out] { worker_catalogue(q, config, mods, out); });
    return true;
}

void JobRunner::cancel()
{
    // Only asks for the stop. The slot stays taken until the worker's closing event has been
    // drained, so a new job cannot start straight after this call.
    if (job_stop_) job_stop_->store(true);
}

// ---- thread bodies ----------------------------------------------------------------------

void JobRunner::_load_factions(Queue q, Registry registry, std::string source_key)
{
    guarded(
        q,
        [&] {
            FactionsEvent e{source_key, pipeline::list_factions(*registry, source_key)};
            // Counted where the models are at hand; an online source would fetch every faction.
            sources::Source& source = registry->get(source_key);
            if (!dynamic_cast<sources::StormvaultSource*>(&source)) {
                for (const std::string& name : e.names) {
                    // A faction that cannot be read still adds its -1, which keeps counts in step
                    // with names: if the second of three fails, the result is like {12, -1, 30}.
                    int n = -1;
                    try {
                        n = static_cast<int>(source.get_models(name)->size());
                    } catch (const std::exception&) {
                        // the export will say why
                    }
                    e.counts.push_back(n);
                }
            }
            q->put(std::move(e));
        },
        [&](std::string m) -> Event { return FactionsErrorEvent{source_key, std::move(m)}; });
}

// Exports the factions one after another on this thread, tagging each outcome with its place in
// the queue. If the first of two fails, the events are started 0, error 0, started 1, done 1,
// queue end, with progress and log events in between.
void JobRunner::worker_models(Queue q, common::Config config, Registry registry, std::string source_key,
                              std::vector<QueuedFaction> factions, common::ActivitySink activity)
{
    const common::ActivityScope watched(std::move(activity));
    guarded(
        q,
        [&] {
            for (std::size_t i = 0; i < factions.size(); ++i) {
                common::check_stop();
                const int at = static_cast<int>(i);
                q->put(FactionStartedEvent{at});
                try {
                    pipeline::JobResult r = pipeline::run(config, *registry, source_key, factions[i].faction, "", factions[i].out_zip,
                                                          poster(q), common::current_stop());
                    q->put(DoneEvent{r.out_zip, r.models, r.mapped, r.skipped, at, r.incomplete});
                } catch (const common::Cancelled&) {
                    // Passed on to guarded, which closes the whole queue with one CancelledEvent;
                    // no QueueEndEvent follows.
                    throw;
                } catch (const std::exception& e) {
                    // A failure that surfaces once a stop was requested counts as the
                    // cancellation: check_stop throws out of this handler, and no error is posted
                    // for the faction.
                    common::check_stop();
                    q->put(ErrorEvent{e.what(), at});  // the queue goes on with the next faction
                }
            }
            q->put(QueueEndEvent{});
        },
        job_error);
}

void JobRunner::worker_environment(Queue q, common::Config config, std::string out_zip)
{
    guarded(
        q,
        [&] {
            namespace be = build_environment;
            std::vector<std::filesystem::path> saves = be::all_saves(config);
            be::EnvironmentResult r = be::build_assets(config, saves, out_zip, poster(q), common::current_stop());
            std::string out = r.out.string();
            // Partial failures still end the job as done, with the count appended: 3 skyboxes, 12
            // mats and 1 failure read "✓ 3 skybox + 12 tapis → … — ⚠ 1 échec".
            q->put(DoneMsgEvent{"✓ " + std::to_string(r.skyboxes) + " skybox + " + std::to_string(r.mats) +
                                    " tapis → " + out + failures_suffix(r.failed),
                                out});
        },
        job_error);
}

void JobRunner::worker_maps(Queue q, common::Config config, std::string mod_path, std::string out_zip)
{
    guarded(
        q,
        [&] {
            build_maps::MapBundleResult r =
                build_maps::build(config, mod_path, out_zip, poster(q), 0, {}, {}, common::current_stop());
            std::string out = r.out.string();
            // Terrain failures were progress lines, the mats' log lines.
            const int failed = r.skipped + static_cast<int>(r.mat_failures.size());
            q->put(DoneMsgEvent{"✓ " + std::to_string(r.maps) + " maps + " + std::to_string(r.models) +
                                    " terrains → " + out + failures_suffix(failed),
                                out});
        },
        job_error);
}

void JobRunner::worker_catalogue(Queue q, common::Config config, std::vector<std::string> mods, std::string out)
{
    guarded(
        q,
        [&] {
            build_maps::CatalogueResult r = build_maps::write_catalogue(config, mods, out, "wh40k-10e", poster(q));
            // Closes the job as DoneMsgEvent does for the others, but also carries the model count
            // of each faction.
            q->put(CatalogueEvent{r.out.string(), r.factions, r.models, r.counts});
        },
        job_error);
}

// ---- drain ------------------------------------------------------------------------------

void JobRunner::drain()
{
    while (auto event = q->get_nowait()) emit_event(*event);
    std::vector<common::Activity> at_work;
    bool changed = false;
    {
        std::lock_guard lock(board_->mutex);
        // However many reports came since the last drain, they make one signal with the current
        // state: going from version 5 to 9 publishes once.
        if (board_->version != board_seen_) {
            board_seen_ = board_->version;
            changed = true;
            for (const auto& [i, a] : board_->models) at_work.push_back(a);
        }
    }
    // Emitted from a copy after the lock is released: a slot that starts a job locks the same
    // mutex in begin_job, and the workers would otherwise wait for the slots.
    if (changed) emit activityChanged(at_work);
    reap(false);
    timer_->start(100);
}

// Turns one event into its signal on the runner's thread. The events that close a job also free
// its slot; progress, log, per-faction and lookup events leave it taken.
void JobRunner::emit_event(const Event& event)
{
    std::visit(overloaded{
                   [&](const FactionsEvent& e) { emit factionsLoaded(e); },
                   [&](const FactionsErrorEvent& e) { emit factionsFailed(e); },
                   [&](const ProgressEvent& e) { emit progressed(e); },
                   [&](const FactionStartedEvent& e) { emit factionStarted(e); },
                   [&](const DoneEvent& e) { emit factionDone(e); },
                   [&](const ErrorEvent& e) {
                       if (e.faction >= 0) {
                           emit factionFailed(e);
                           return;
                       }
                       // The slot is freed before the signal here and in the other closing cases,
                       // so a connected handler can start the next job directly.
                       end_job();
                       emit failed(e);
                   },
                   [&](const QueueEndEvent&) {
                       end_job();
                       emit queueEnded();
                   },
                   [&](const DoneMsgEvent& e) {
                       end_job();
                       emit finished(e);
                   },
                   [&](const LogEvent& e) { emit logged(e); },
                   [&](const MapsCountEvent& e) { emit mapsCounted(e); },
                   [&](const CatalogueEvent& e) {
                       end_job();
                       emit catalogueBuilt(e);
                   },
                   [&](const CancelledEvent&) {
                       end_job();
                       emit cancelled();
                   },
               },
               event);
}

}  // namespace app
