// The desktop window: three export modes, background jobs reporting through one event queue,
// a timer on the UI thread that drains it every 100 ms.
#pragma once

#include <array>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <QString>

#include "common/common.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QObject;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

namespace app {

namespace fs = std::filesystem;
using common::json;

// ---- events ---------------------------------------------------------------------------------
// Every event is made on a background thread and consumed once by the drain.
// The faction events carry the key of the source they answer for, so that a reply for a
// source that is no longer selected can be dropped.

struct FactionsEvent {
    std::string source_key;
    std::vector<std::string> names;
};
struct FactionsErrorEvent {
    std::string source_key;
    std::string message;
};
struct ProgressEvent {
    int done = 0;
    int total = 0;
    std::string message;
};
struct DoneEvent {
    std::string zip;
    int models = 0;
    bool mapped = false;
    json skipped = json::array();  // SkipRecords: "stage", "nickname", "error" read
};
struct DoneMsgEvent {
    std::string text;
    std::string path;
};
struct ErrorEvent {
    std::string message;
};
struct CancelledEvent {};  // the job stopped on request, leaving nothing behind
using Event = std::variant<FactionsEvent, FactionsErrorEvent, ProgressEvent, DoneEvent, DoneMsgEvent, ErrorEvent,
                           CancelledEvent>;

// First in, first out; unbounded; many producers, one consumer. Posting never blocks.
class EventQueue {
public:
    void put(Event event);
    std::optional<Event> get_nowait();

private:
    std::mutex mutex_;
    std::deque<Event> events_;
};
using Queue = std::shared_ptr<EventQueue>;

// ---- the window -----------------------------------------------------------------------------

// Mode selector labels, in selector order; _mode_key gives "models", "environment", "forceorg".
inline constexpr std::array<const char*, 3> MODES = {
    "Models",
    "Environment (skybox + game mats)",
    "ForceOrg Maps (battlefield layouts)",
};

class App {
public:
    explicit App(QWidget* root);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::string _mode_key() const;
    void on_mode_change();
    void pick_dir();
    void pick_save();
    std::optional<std::string> _current_source_key() const;
    void on_source_change();
    void log_line(const std::string& message);
    static std::string _safe(std::string text);
    void start();
    void _bar_idle();
    void drain();

    // Texts of the two entries.
    std::string savefile() const;
    std::string outdir() const;

    // Thread bodies: each runs on its own detached thread, gets copies of its inputs and the
    // queue, and reaches the window only by posting events.
    static void _load_factions(Queue q, std::string source_key);
    static void worker_models(Queue q, std::string source_key, std::string faction, std::string workdir,
                              std::string out_zip, common::StopFlag stop);
    static void worker_environment(Queue q, std::string out_zip, common::StopFlag stop);
    static void worker_maps(Queue q, std::string mod_path, std::string out_zip, common::StopFlag stop);

    // While a job runs "Annuler" stands in place of the main button: it stops the job, which
    // ends within about a second with the status "Annulé".
    void cancel();
    // Whether the window may close now; while a job runs, asks first, then stops the job and
    // closes the window once it has ended.
    bool may_close();

    QWidget* root = nullptr;
    Queue q;
    QComboBox* mode = nullptr;
    std::vector<std::pair<std::string, std::string>> sources;
    QLabel* lbl_source = nullptr;
    QComboBox* source = nullptr;
    QLabel* lbl_faction = nullptr;
    QComboBox* faction = nullptr;
    QLabel* lbl_save = nullptr;
    QLineEdit* ent_save = nullptr;
    QPushButton* btn_save = nullptr;
    QLabel* lbl_outdir = nullptr;
    QLineEdit* ent_outdir = nullptr;
    QPushButton* btn_outdir = nullptr;
    QPushButton* btn = nullptr;
    QPushButton* btn_cancel = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* status = nullptr;
    QPlainTextEdit* log = nullptr;
    QTimer* timer = nullptr;  // one-shot, re-armed by every drain
    common::StopFlag job_stop;     // the running job's flag; null when no job runs
    bool close_after_job = false;  // the window closes when the running job ends

private:
    // Context of every signal connection and parent of the timer: when the App goes, its
    // handlers and its drain go with it, even if the widgets live on.
    std::unique_ptr<QObject> ctx;
    void handle(const Event& event);
    void set_status(const std::string& text);
    void job_started(common::StopFlag stop);
    void job_ended();
};

// Opens the window and runs the event loop until it is closed.
int main(int argc, char** argv);

}  // namespace app
