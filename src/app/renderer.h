// The 3D view's drawing, on a thread of its own: an OpenGL context made current on an
// offscreen surface draws into a framebuffer object, which is read back into an image that the
// window only paints. On Mesa's software OpenGL one frame of a big model takes a good part of
// a second; none of it is spent on the UI thread. Each view change asks for a new frame and the
// latest request wins: frames asked for while one is drawn are never drawn. Where the platform
// cannot use OpenGL from a second thread, frames are drawn on the caller's thread instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QImage>
#include <QMatrix4x4>
#include <QSize>

#include "app/loading.h"

class QOffscreenSurface;

namespace app {

// What the view shows of one model: the model and its ground grid (line ends, x y z).
struct Scene {
    LoadedModel model;
    std::vector<float> grid;
};

// One frame to draw.
struct FrameRequest {
    std::shared_ptr<const Scene> scene;
    QMatrix4x4 view_projection;
    QSize size;  // device pixels
    qreal pixel_ratio = 1;
    bool wireframe = false;
    std::uint64_t number = 0;  // grows with each request
};

class Renderer {
public:
    // Called on the drawing thread with each frame drawn (null when OpenGL failed) and the
    // number of its request.
    using Drawn = std::function<void(QImage frame, std::uint64_t number)>;

    explicit Renderer(Drawn drawn);  // on the UI thread: the offscreen surface must be made there
    ~Renderer();                     // stops and joins the drawing thread
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Replaces any request not yet started.
    void request(FrameRequest frame);

    struct Drawer;  // the context and what it holds, on the thread that draws

private:
    void run();

    Drawn drawn_;
    std::unique_ptr<QOffscreenSurface> surface_;
    std::unique_ptr<Drawer> here_;  // drawing on the caller's thread, when there is no other
    std::mutex mutex_;
    std::condition_variable wake_;
    FrameRequest pending_;
    bool has_pending_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace app
