// The window's background work: the threads that list factions and run the exports, the event
// queue through which they report, and the drain that turns the queue into typed signals on
// the UI thread every 100 ms.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QObject>

#include "app/events.h"
#include "common/common.h"
#include "sources/sources.h"

class QTimer;

namespace app {

using Queue = std::shared_ptr<EventQueue>;

// One faction of a Models job: its name and the ZIP it goes to.
struct QueuedFaction {
    std::string faction;
    std::string out_zip;
};

class JobRunner : public QObject {
    Q_OBJECT

public:
    // The jobs run with `config`, their sources those of `registry`.
    JobRunner(common::Config config, std::shared_ptr<const sources::Registry> registry, QObject* parent = nullptr);
    // The configuration of the jobs started from now on.
    void set_config(common::Config config) { config_ = std::move(config); }
    const common::Config& config() const { return config_; }
    // Asks every thread still running to stop and waits for it (about a second at most).
    ~JobRunner() override;

    // Lists the factions of a source on a thread of its own; any number at once.
    void load_factions(const std::string& source_key);

    // Counts the maps of a ForceOrg mod on a thread of its own.
    void count_maps(const std::string& mod_path);

    // The export jobs; one at a time (false, and nothing started, while one runs).
    // A Models job runs its factions one after the other; each ends with factionDone or
    // factionFailed, the queue with queueEnded (or cancelled).
    bool start_models(const std::string& source_key, std::vector<QueuedFaction> factions);
    bool start_environment(const std::string& out_zip);
    bool start_maps(const std::string& mod_path, const std::string& out_zip);
    bool start_catalogue(std::vector<std::string> mods, const std::string& out);
    bool busy() const { return job_stop_ != nullptr; }
    // Stops the running job (a Models job's queue with it); it ends with `cancelled`.
    void cancel();

    // Empties the queue, emitting one signal per event in the order posted, then the models
    // at work when that changed; re-arms itself 100 ms later.
    void drain();
    // The queue, for tests that post events of their own.
    const Queue q;

    // The thread bodies: copies of their inputs and the queue; they reach the window only by
    // posting events. Each runs under the stop flag of its thread (common::current_stop).
    using Registry = std::shared_ptr<const sources::Registry>;
    static void _load_factions(Queue q, Registry registry, std::string source_key);
    static void worker_models(Queue q, common::Config config, Registry registry, std::string source_key,
                              std::vector<QueuedFaction> factions, common::ActivitySink activity = {});
    static void worker_environment(Queue q, common::Config config, std::string out_zip);
    static void worker_maps(Queue q, common::Config config, std::string mod_path, std::string out_zip);
    static void worker_catalogue(Queue q, common::Config config, std::vector<std::string> mods, std::string out);

signals:
    void factionsLoaded(const app::FactionsEvent& e);
    void factionsFailed(const app::FactionsErrorEvent& e);
    void progressed(const app::ProgressEvent& e);
    void factionStarted(const app::FactionStartedEvent& e);
    void factionDone(const app::DoneEvent& e);
    void factionFailed(const app::ErrorEvent& e);  // one faction of a Models job
    void queueEnded();
    void finished(const app::DoneMsgEvent& e);     // an Environment or Maps job
    void failed(const app::ErrorEvent& e);         // a whole job
    void logged(const app::LogEvent& e);
    void catalogueBuilt(const app::CatalogueEvent& e);
    void cancelled();
    void mapsCounted(const app::MapsCountEvent& e);
    // The models of the running faction at work now, in model order.
    void activityChanged(const std::vector<common::Activity>& at_work);

private:
    struct Thread {
        std::thread thread;
        common::StopFlag stop;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // What the job's workers say they are doing, read at each drain.
    struct Board {
        std::mutex mutex;
        std::map<int, common::Activity> models;
        std::uint64_t version = 0;
    };

    template <class Body>
    void launch(common::StopFlag stop, Body body);
    bool begin_job();
    void end_job();
    void emit_event(const Event& event);
    void reap(bool all);

    common::Config config_;
    Registry registry_;
    std::vector<Thread> threads_;
    common::StopFlag job_stop_;  // the running job's; null when none runs
    std::shared_ptr<Board> board_ = std::make_shared<Board>();
    std::uint64_t board_seen_ = 0;
    QTimer* timer_ = nullptr;
};

}  // namespace app
