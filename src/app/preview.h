// The package browser's views: a 3D view of one GLB (our own small OpenGL renderer, which
// runs on Mesa's software OpenGL) and a top view of one map's placed pieces.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <QMatrix4x4>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPoint>
#include <QVector3D>

#include "app/package.h"

class QOpenGLShaderProgram;

namespace app {

// A GLB flattened for drawing: every primitive placed by its node's world transform, grouped
// by material.
struct Scene {
    struct Material {
        std::array<float, 4> color{1, 1, 1, 1};
        int image = -1;          // index into images, -1 for none
        float cutoff = -1;       // alpha mask threshold, negative when the material is opaque
        bool double_sided = false;
    };
    struct Batch {
        int material = 0;
        std::vector<float> vertices;  // x y z, nx ny nz, u v
        std::vector<unsigned> indices;
    };
    std::vector<Material> materials;
    std::vector<std::string> images;  // encoded image bytes (PNG, JPEG)
    std::vector<Batch> batches;
    QVector3D min, max;
    std::size_t triangles = 0;
    bool empty() const { return batches.empty(); }
};

// Reads a GLB; throws std::runtime_error with a French message when it cannot be drawn.
Scene load_scene(const std::string& glb);

class Preview : public QOpenGLWidget, protected QOpenGLFunctions {
public:
    explicit Preview(QWidget* parent = nullptr);
    ~Preview() override;

    void set_scene(Scene scene);  // framed to fit
    void clear();
    const Scene& scene() const { return scene_; }
    void frame();  // back to the starting view
    double grid_step() const { return grid_step_; }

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

private:
    void upload();
    void release();
    QMatrix4x4 view_projection() const;

    Scene scene_;
    double grid_step_ = 1;
    std::vector<float> grid_;
    bool uploaded_ = false;
    std::unique_ptr<QOpenGLShaderProgram> program_;
    std::vector<unsigned> buffers_;   // two per batch: vertices, indices
    std::vector<unsigned> textures_;  // one per image (0 when it could not be decoded)
    QPoint last_;
};

// Top view of one map: the table, and each piece's footprint placed by position, yaw and
// scale, coloured by terrain type.
class MapView : public QWidget {
public:
    explicit MapView(QWidget* parent = nullptr);
    void set_map(const package::MapRow& map, const std::vector<std::pair<std::string, package::Footprint>>& footprints);
    void clear();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    package::MapRow map_;
    std::vector<std::pair<std::string, package::Footprint>> footprints_;
    bool has_map_ = false;
};

// The colour a terrain type is drawn in.
QColor terrain_colour(const std::string& type);

}  // namespace app
