// The package browser's 3D view of one model: our own small OpenGL renderer, which runs on
// Mesa's software OpenGL. What it draws was read and decoded on a worker (app/loading.h).
#pragma once

#include <memory>
#include <vector>

#include <QImage>
#include <QMatrix4x4>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPoint>
#include <QVector3D>

#include "app/loading.h"

class QOpenGLShaderProgram;

namespace app {

class Preview : public QOpenGLWidget, protected QOpenGLFunctions {
public:
    explicit Preview(QWidget* parent = nullptr);
    ~Preview() override;

    void set_model(LoadedModel model);  // framed to fit
    void clear();
    const package::Drawing& drawing() const { return model_.drawing; }
    bool empty() const { return model_.drawing.empty(); }
    QVector3D min() const { return min_; }
    QVector3D max() const { return max_; }
    void frame();  // back to the starting view
    double grid_step() const { return grid_step_; }

    // Wireframe: the triangles' edges instead of their faces.
    void set_wireframe(bool on);
    bool wireframe() const { return wireframe_; }

    // Camera, in degrees and model units; public for the tests.
    float yaw = 30, pitch = 25, distance = 1;
    QVector3D target;

protected:
    void initializeGL() override;
    void paintGL() override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void upload();
    void release();
    void drop_buffers();
    QMatrix4x4 view_projection() const;

    LoadedModel model_;
    QVector3D min_, max_;
    double grid_step_ = 1;
    std::vector<float> grid_;
    bool wireframe_ = false;
    bool uploaded_ = false;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    std::vector<unsigned> buffers_;   // three per batch: vertices, indices, edges; then the grid
    std::vector<unsigned> edge_counts_;
    std::vector<unsigned> textures_;  // one per texture (0 when it could not be decoded)
    QPoint last_;
};

}  // namespace app
