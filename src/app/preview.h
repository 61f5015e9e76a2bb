// The package browser's 3D view of one model: our own small OpenGL renderer, which runs on
// Mesa's software OpenGL. What it draws was read and decoded on a worker (app/loading.h); the
// drawing itself is done on the renderer's thread (app/renderer.h): this widget keeps the
// camera, asks for a frame at each change and paints the last frame that came back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QImage>
#include <QMatrix4x4>
#include <QPoint>
#include <QVector3D>
#include <QWidget>

#include "app/loading.h"
#include "app/renderer.h"

namespace app {

class Preview : public QWidget {
public:
    explicit Preview(QWidget* parent = nullptr);
    ~Preview() override;

    // Whether this display can draw the view (OpenGL).
    static bool available();

    void set_model(LoadedModel model);  // framed to fit
    void clear();
    const package::Drawing& drawing() const { return scene_->model.drawing; }
    bool empty() const { return drawing().empty(); }
    QVector3D min() const { return min_; }
    QVector3D max() const { return max_; }
    void frame();  // back to the starting view
    double grid_step() const { return grid_step_; }

    // Wireframe: the triangles' edges instead of their faces.
    void set_wireframe(bool on);
    bool wireframe() const { return wireframe_; }

    // Whether a frame asked for has not come back yet.
    bool rendering() const { return shown_ < asked_; }
    // The last frame drawn of the model shown (null before the first).
    QImage frame_image() const { return shown_ >= scene_from_ ? frame_ : QImage(); }

    // Camera, in degrees and model units; public for the tests.
    float yaw = 30, pitch = 25, distance = 1;
    QVector3D target;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void redraw();  // asks the renderer for a frame of the view as it now is
    QMatrix4x4 view_projection() const;

    std::shared_ptr<const Scene> scene_;
    QVector3D min_, max_;
    double grid_step_ = 1;
    bool wireframe_ = false;
    std::unique_ptr<Renderer> renderer_;  // none when the display has no OpenGL
    std::uint64_t asked_ = 0, shown_ = 0;  // numbers of the last frame asked for, and shown
    std::uint64_t scene_from_ = 0;         // the first frame of the model shown now
    QImage frame_;
    QPoint last_;
};

}  // namespace app
