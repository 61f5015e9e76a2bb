// The package browser: what a faction ZIP, a map bundle or an environment ZIP holds, with a
// 3D view of the selected model, a top view of the selected map or the selected image.
#pragma once

#include <functional>
#include <memory>

#include <QImage>
#include <QString>
#include <QWidget>

#include "app/package.h"

class QLabel;
class QListWidget;
class QStackedWidget;
class QTabWidget;
class QTableWidget;

namespace app {

class Preview;
class MapView;

class Browser : public QWidget {
public:
    explicit Browser(QWidget* parent = nullptr);
    ~Browser() override;

    // Reads the package and shows it, its first model (or map, or image) selected. On
    // failure the window says why in French and shows nothing else; gives false.
    bool open(const QString& path);

    void show_model(int row);  // rows of `models`
    void show_map(int row);    // rows of `maps`
    void show_image(int row);  // rows of `images`

    package::Package pkg;
    QString error;  // the last failure's message, "" after a success

    QLabel* title = nullptr;
    QLabel* summary = nullptr;
    QTabWidget* tabs = nullptr;
    QTableWidget* models = nullptr;
    QTableWidget* mapping = nullptr;
    QTableWidget* maps = nullptr;
    QListWidget* images = nullptr;
    QStackedWidget* views = nullptr;
    Preview* preview = nullptr;
    MapView* map_view = nullptr;
    QLabel* image_view = nullptr;
    QLabel* note = nullptr;  // under the view: dimensions, or why nothing is shown

    QImage shown_image() const;  // the image shown whole, or none

private:
    std::unique_ptr<Preview> preview_owner_;  // the 3D view when it cannot be shown
    void show_note(const QString& text);
};

// Opens the package in the browser window (one for the program, made on first use), brings
// it to the front and gives it.
Browser* open_package(const QString& path);

// "Ouvrir un paquet…": asks for a ZIP, starting in `folder`, and opens it.
void choose_package(QWidget* parent, const QString& folder);

// Lets ZIP files dropped on `target` be opened with `open`.
void accept_package_drops(QWidget* target, std::function<void(const QString&)> open);

}  // namespace app
