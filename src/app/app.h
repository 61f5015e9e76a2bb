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

class QAction;
class QApplication;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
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
    std::vector<std::string> failures = {};  // per-item failure lines not yet in the log
};
struct ErrorEvent {
    std::string message;
};
// One line for the log alone (the lines of a job that reports no progress).
struct LogEvent {
    std::string line;
};
// The local catalogue was written: the forceorg source's factions are read again.
struct CatalogueEvent {
    std::string path;
    int factions = 0;
    int models = 0;
    std::vector<std::pair<std::string, int>> counts;
};
using Event = std::variant<FactionsEvent, FactionsErrorEvent, ProgressEvent, DoneEvent, DoneMsgEvent, ErrorEvent,
                           LogEvent, CatalogueEvent>;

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
    // Builds the local catalogue of factions from the Workshop's ForceOrg mod or a mod or
    // save the user picks, as a background job; its factions are then listed again.
    void build_catalogue();
    void about();
    // A question with a button for yes and "Annuler"; true when the user chose yes.
    bool confirm(const QString& text, const QString& yes);
    // Running state: the export button and the catalogue actions are disabled while a job runs.
    bool busy() const;
    void set_busy(bool running);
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
                              std::string out_zip);
    static void worker_environment(Queue q, std::string out_zip);
    static void worker_maps(Queue q, std::string mod_path, std::string out_zip);
    static void worker_catalogue(Queue q, std::vector<std::string> mods, std::string out);

    QWidget* root = nullptr;
    Queue q;
    // Menus: Fichier (Construire le catalogue…, Quitter) and Aide (À propos); other actions
    // go into these menus.
    QMenuBar* menubar = nullptr;
    QMenu* menu_file = nullptr;
    QMenu* menu_help = nullptr;
    QAction* act_catalogue = nullptr;
    QAction* act_quit = nullptr;
    QAction* act_about = nullptr;
    QComboBox* mode = nullptr;
    std::vector<std::pair<std::string, std::string>> sources;
    QLabel* lbl_source = nullptr;
    QComboBox* source = nullptr;
    QLabel* lbl_faction = nullptr;
    QComboBox* faction = nullptr;
    QPushButton* btn_catalogue = nullptr;  // beside the factions of the local catalogue
    QLabel* lbl_save = nullptr;
    QLineEdit* ent_save = nullptr;
    QPushButton* btn_save = nullptr;
    QLabel* lbl_outdir = nullptr;
    QLineEdit* ent_outdir = nullptr;
    QPushButton* btn_outdir = nullptr;
    QPushButton* btn = nullptr;
    QHBoxLayout* actions = nullptr;  // the row of "Créer le ZIP": room for more job buttons
    QProgressBar* bar = nullptr;
    QLabel* status = nullptr;
    QPlainTextEdit* log = nullptr;
    QTimer* timer = nullptr;  // one-shot, re-armed by every drain

private:
    // Context of every signal connection and parent of the timer: when the App goes, its
    // handlers and its drain go with it, even if the widgets live on.
    std::unique_ptr<QObject> ctx;
    std::string remembered_faction;  // selected when its source's list arrives
    void handle(const Event& event);
    void set_status(const std::string& text);
    void start_job(const std::string& title);
    void _bar_done();
    std::optional<fs::path> usable_outdir();
    void remember_window();
};

// Qt's own texts (dialogs, menus, context menus) in French, and French number and date forms.
void load_french(QApplication& qapp);

// Opens the window and runs the event loop until it is closed.
int main(int argc, char** argv);

}  // namespace app
