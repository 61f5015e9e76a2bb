// The desktop window: three export modes, a queue of factions for the Models mode, and the
// job runner whose signals drive the bar, the status line, the queue and the log.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>

#include "app/events.h"
#include "app/job_runner.h"
#include "common/common.h"

class QAction;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;
class QTabWidget;
class QTableView;
class QTimer;

namespace app {

namespace fs = std::filesystem;
using common::json;

class ActivityModel;
class FactionModel;
class QueueModel;

// Mode selector labels, in selector order; _mode_key gives "models", "environment", "forceorg".
inline constexpr std::array<const char*, 3> MODES = {
    "Models",
    "Environment (skybox + game mats)",
    "ForceOrg Maps (battlefield layouts)",
};

// Recent packages kept in Fichier → Récents.
inline constexpr int RECENT_MAX = 10;

class App : public QMainWindow {
    Q_OBJECT

public:
    explicit App(QWidget* parent = nullptr);
    ~App() override;

    // The program's main window while one lives (the quit path of every other window).
    static App* instance();

    std::string _mode_key() const;
    void on_mode_change();
    // Builds the local catalogue of factions from the Workshop's ForceOrg mod or a mod or
    // save the user picks, as a background job; its factions are then listed again.
    void build_catalogue();
    void about();
    // A question with a button for yes and "Annuler"; true when the user chose yes.
    bool confirm(const QString& text, const QString& yes);
    bool busy() const;
    void pick_dir();
    void pick_save();
    std::optional<std::string> _current_source_key() const;
    void on_source_change();
    void log_line(const std::string& message);
    static std::string _safe(std::string text);
    void start();
    void _bar_idle();
    // The factions a Models export takes: the ticked ones, else the selected one.
    std::vector<std::string> chosen_factions() const;
    // Selects a faction of the list (its row in the model), as a click would.
    void select_faction(int row);
    std::string current_faction() const;

    // Texts of the two entries.
    std::string savefile() const;
    std::string outdir() const;

    // While a job runs "Annuler" stands in place of the main button: it stops the job (a
    // queue with it), which ends within about a second with the status "Annulé".
    void cancel();
    // The program's end, for every window: closes this one (asking first while a job runs),
    // and with it every other window; the process then ends.
    void quit_program();
    // Opens a package in the browser and keeps it among the recent ones.
    void open_package_file(const QString& path);
    // "Ouvrir le dossier": the folder of the last package written, in the file manager.
    void open_folder();
    std::vector<std::string> recent_packages() const;
    // The cache's size limit, in Mo: applied to the jobs to come and remembered. "Taille du
    // cache…" asks for it.
    static constexpr int MIN_CACHE_MO = 50, MAX_CACHE_MO = 1 << 20;
    void set_cache_size_mo(int mo);
    void pick_cache_size();

    // What the environment says, read once when the window opens, with the window's own
    // settings (the cache's size limit); the jobs get it from here.
    common::Config config = common::read_config();
    // The sources it offers, made with it; shared with the jobs' threads.
    const std::shared_ptr<const sources::Registry> registry = std::make_shared<const sources::Registry>(config);
    JobRunner* runner = nullptr;
    Queue q;  // the runner's event queue
    QMenu* menu_file = nullptr;
    QMenu* menu_recent = nullptr;
    QMenu* menu_help = nullptr;
    QAction* act_open = nullptr;
    QAction* act_open_folder = nullptr;
    QAction* act_catalogue = nullptr;
    QAction* act_cache = nullptr;
    QAction* act_quit = nullptr;
    QAction* act_about = nullptr;
    QComboBox* mode = nullptr;
    std::vector<std::pair<std::string, std::string>> sources;
    QLabel* lbl_source = nullptr;
    QComboBox* source = nullptr;
    QLabel* lbl_faction = nullptr;
    QLineEdit* faction_search = nullptr;  // filters the faction list by name
    QCheckBox* all_factions = nullptr;    // ticks or unticks every faction
    FactionModel* faction_model = nullptr;
    QSortFilterProxyModel* faction_filter = nullptr;
    QListView* faction = nullptr;
    QPushButton* btn_catalogue = nullptr;  // beside the factions of the local catalogue
    QPushButton* btn_retry = nullptr;      // beside the factions of a source that failed to list
    QLabel* lbl_save = nullptr;
    QLineEdit* ent_save = nullptr;
    QPushButton* btn_save = nullptr;
    QLabel* lbl_outdir = nullptr;
    QLineEdit* ent_outdir = nullptr;
    QPushButton* btn_outdir = nullptr;
    QPushButton* btn = nullptr;
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_open_folder = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* time_label = nullptr;  // elapsed and remaining time of the running job
    QLabel* status = nullptr;
    QTabWidget* tabs = nullptr;    // the job (queue and models at work) and the log
    QueueModel* queue_model = nullptr;
    QTableView* queue_view = nullptr;
    ActivityModel* activity_model = nullptr;
    QTableView* activity_view = nullptr;
    QPlainTextEdit* log = nullptr;
    bool close_after_job = false;  // the program ends when the running job ends
    std::string last_output;       // the last package written

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    std::string remembered_faction;  // selected when its source's list arrives
    std::vector<std::string> remembered_ticked;
    std::vector<std::string> written;  // packages written by the running job
    std::vector<std::pair<int, std::size_t>> queue_totals;  // models and skipped of each faction done
    int queue_incomplete = 0;
    int maps_in_mod = -1;              // of the mod in the mod row, once counted
    std::string maps_counted_for;
    QElapsedTimer job_clock;
    QTimer* clock_timer = nullptr;
    double job_fraction = 0;  // of the running job, 0..1
    int queue_at = 0;         // the running faction of a Models job
    int queue_size = 0;
    std::string job_kind;

    void connect_runner();
    void set_status(const std::string& text);
    void set_busy(bool running);
    void job_started(const std::string& title, const std::string& kind);
    void job_ended();
    void finish_queue();
    void _bar_done();
    void show_progress(double fraction);
    void update_clock();
    void update_title();
    void remember_ticked();
    void after_job(const std::string& summary, const std::vector<std::string>& packages);
    void add_recent(const std::string& path);
    void fill_recent();
    void count_maps();
    std::optional<fs::path> usable_outdir();
    void remember_window();
};

}  // namespace app
