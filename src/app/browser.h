// The package browser: what a faction ZIP, a map bundle or an environment ZIP holds, with a
// 3D view of the selected model, a top view of the selected map or the selected image.
// Reading the package's list is quick (its manifest and the heads of its GLB files); every
// decoding of a model, an image or a thumbnail runs on a worker while the view says
// "Chargement…".
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QFutureWatcher>
#include <QImage>
#include <QMainWindow>
#include <QString>
#include <QThreadPool>

#include "app/loading.h"
#include "package/package.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QTableView;

namespace app {

class ImageLabel;
class MapView;
class Preview;
class RowFilter;
class TableModel;

class Browser : public QMainWindow {
public:
    explicit Browser(QWidget* parent = nullptr);
    ~Browser() override;

    // Reads the package and lists it, its first model (or map, or image) chosen. On failure
    // the window says why in French and shows nothing else; gives false.
    bool open(const QString& path);

    // Rows of pkg.models, pkg.maps, pkg.images (not of the sorted, filtered views).
    void show_model(int row);
    void show_map(int row);
    void show_image(int row);

    // Whether a model or image for the view is still being decoded.
    bool loading() const;
    // Thumbnails still to come for the model list.
    int thumbnails_pending() const { return thumbnails_pending_; }

    QImage shown_image() const;  // the image shown whole, or none
    QImage view_image();         // what the 3D view (or the image or map view) shows now

    package::Package pkg;
    QString error;  // the last failure's message, "" after a success

    QLabel* title = nullptr;
    QLabel* summary = nullptr;
    QLineEdit* filter = nullptr;
    QCheckBox* problems_only = nullptr;
    QTabWidget* tabs = nullptr;
    QSplitter* split = nullptr;
    TableModel* model_rows = nullptr;
    TableModel* mapping_rows = nullptr;
    TableModel* map_rows = nullptr;
    RowFilter* model_filter = nullptr;
    RowFilter* mapping_filter = nullptr;
    RowFilter* map_filter = nullptr;
    QTableView* models = nullptr;
    QTableView* mapping = nullptr;
    QTableView* maps = nullptr;
    QListWidget* images = nullptr;
    QStackedWidget* views = nullptr;
    QWidget* blank = nullptr;
    QLabel* waiting = nullptr;  // "Chargement…"
    Preview* preview = nullptr;
    MapView* map_view = nullptr;
    ImageLabel* image_view = nullptr;
    QLabel* note = nullptr;  // under the view: dimensions, or why nothing is shown
    QAction* act_wireframe = nullptr;
    QMenu* recent = nullptr;

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void build_menus();
    void fill_recent();
    void list_models();
    void list_mapping();
    void list_maps();
    void list_images();
    void start_thumbnails();
    void show_mapping(int row);
    void show_note(const QString& text);
    void show_waiting();
    void model_loaded();
    void image_loaded();
    void apply_filter();
    void copy_view();
    void save_view();
    void quit_program();
    int source_row(QTableView* view) const;
    void select_source_row(QTableView* view, int row);

    std::unique_ptr<Preview> preview_owner_;  // the 3D view when it cannot be shown
    QFutureWatcher<LoadedModel> model_watcher_;
    QFutureWatcher<LoadedImage> image_watcher_;
    // A decoding started whose result has not been taken in yet (the watcher's own state
    // changes before its signal reaches the window).
    bool model_pending_ = false, image_pending_ = false;
    int shown_model_ = -1, shown_image_ = -1;
    QThreadPool thumbnail_pool_;
    std::shared_ptr<std::atomic<int>> generation_;  // bumped when the package changes or the window closes
    int thumbnails_pending_ = 0;
    bool selecting_ = false;  // the browser itself moves a table's current row
};

// Opens the package in the browser window (one for the program, made on first use), brings
// it to the front and gives it.
Browser* open_package(const QString& path);

// "Ouvrir un paquet…": asks for a ZIP, starting in `folder`, and opens it.
void choose_package(QWidget* parent, const QString& folder);

// Lets ZIP files dropped on `target` be opened with `open`.
void accept_package_drops(QWidget* target, std::function<void(const QString&)> open);

}  // namespace app
