/*
 * Turns a loaded model into a Scene with a ground grid, keeps an orbit camera around it, and
 * paints the frames that a Renderer sends back. Input handlers change yaw, pitch, distance or
 * target and then call redraw(), which asks for a numbered frame. The answer is posted to the UI
 * thread, so the counters and the last image are touched there alone. A Scene is const once handed
 * over, so the drawing thread can still read an old one after another model is set.
 */
#include "app/preview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QPainter>
#include <QWheelEvent>

namespace app {

namespace {

const QColor BACKGROUND(48, 54, 61);

// One empty scene shared by all views: scene_ thus points at something from the start, and
// drawing() needs no null test.
const std::shared_ptr<const Scene>& nothing()
{
    static const std::shared_ptr<const Scene> none = std::make_shared<Scene>();
    return none;
}

}  // namespace

// ---- the 3D view ----------------------------------------------------------------------------

bool Preview::available()
{
    // Creating a context is the real test, and a costly one: it runs once and the answer is kept
    // for the life of the process.
    static const bool ok = [] {
        QOpenGLContext context;
        return context.create();
    }();
    return ok;
}

Preview::Preview(QWidget* parent) : QWidget(parent), scene_(nothing())
{
    setMinimumSize(320, 240);
    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer erases the background, so paintEvent() must fill the whole widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setToolTip(QString::fromUtf8("Glisser ou flèches : tourner · clic droit ou milieu : déplacer · molette ou "
                                 "+/− : zoom · double-clic ou 0 : recadrer"));
    if (available())
        renderer_ = std::make_unique<Renderer>([this](QImage frame, std::uint64_t number) {
            // Posted to the UI thread; the renderer is joined before this widget goes, and
            // what is still posted to it then is dropped with it.
            QMetaObject::invokeMethod(this, [this, frame = std::move(frame), number]() mutable {
                // The number goes up even when the image is null: that is how paintEvent() tells a
                // failed drawing from one still awaited.
                shown_ = std::max(shown_, number);
                if (number == shown_) frame_ = std::move(frame);
                update();
            }, Qt::QueuedConnection);
        });
}

// Joins the drawing thread while the whole widget is still there for its callback to post to.
Preview::~Preview() { renderer_.reset(); }

void Preview::clear()
{
    set_model(LoadedModel{});
}

void Preview::set_model(LoadedModel model)
{
    auto scene = std::make_shared<Scene>();
    scene->model = std::move(model);
    const package::Drawing& d = scene->model.drawing;
    min_ = QVector3D(d.min[0], d.min[1], d.min[2]);
    max_ = QVector3D(d.max[0], d.max[1], d.max[2]);
    // Ground grid: lines every step (1, 2 or 5 times a power of ten, about ten across the
    // model) on the plane under the model.
    std::vector<float>& grid = scene->grid;
    if (!d.empty()) {
        const QVector3D size = max_ - min_;
        // Height counts for half, and the floor of 1e-6 keeps log10 away from zero when the model
        // is a single point.
        const double extent = std::max({double(size.x()), double(size.z()), double(size.y()) * 0.5, 1e-6});
        const double raw = extent / 8;
        const double p = std::pow(10.0, std::floor(std::log10(raw)));
        // For an extent of 30, raw is 3.75 and p is 1, so the step is 2; half is then 15 and the
        // grid reaches 30 units each way.
        grid_step_ = raw / p < 2 ? p : raw / p < 5 ? 2 * p : 5 * p;
        const QVector3D c = (min_ + max_) / 2;
        const int half = int(std::ceil(extent * 0.9 / grid_step_)) + 1;
        // The centre is rounded to a multiple of the step so that lines fall on round coordinates:
        // 7.3 with a step of 2 gives 8.
        const double cx = std::round(c.x() / grid_step_) * grid_step_, cz = std::round(c.z() / grid_step_) * grid_step_;
        const float y = min_.y();
        for (int i = -half; i <= half; ++i) {
            const float a = float(i * grid_step_), e = float(half * grid_step_);
            grid.insert(grid.end(), {float(cx) + a, y, float(cz) - e, float(cx) + a, y, float(cz) + e});
            grid.insert(grid.end(), {float(cx) - e, y, float(cz) + a, float(cx) + e, y, float(cz) + a});
        }
    }
    scene_ = d.empty() ? nothing() : std::shared_ptr<const Scene>(std::move(scene));
    // Must come before frame(), whose redraw() takes this number. If 7 was the last frame asked
    // for, the new model starts at 8, and a late frame 7 of the old model is not shown.
    scene_from_ = asked_ + 1;
    frame();
}

void Preview::set_wireframe(bool on)
{
    wireframe_ = on;
    redraw();
}

void Preview::frame()
{
    yaw = 30;
    pitch = 25;
    if (empty()) {
        target = {};
        distance = 1;
    } else {
        target = (min_ + max_) / 2;
        // Half the box's diagonal is the radius of a sphere around the model. Dividing by the sine
        // of 20°, half the field of view, makes the sphere just fit, plus 5%: a radius of 1 gives
        // a distance of about 3.07.
        const float radius = std::max((max_ - min_).length() / 2, 1e-4f);
        distance = radius / std::sin(qDegreesToRadians(20.0f)) * 1.05f;
    }
    redraw();
}

QMatrix4x4 Preview::view_projection() const
{
    QMatrix4x4 proj;
    const float aspect = float(std::max(width(), 1)) / float(std::max(height(), 1));
    // The 40° apply to the shorter side. In a view twice as high as wide the vertical angle opens
    // to about 72°, so the width still sees 40°.
    const float fov = aspect >= 1 ? 40.0f : float(qRadiansToDegrees(2 * std::atan(std::tan(qDegreesToRadians(20.0)) / aspect)));
    // Both planes follow the distance to keep depth precision at any scale; the added diagonals
    // keep the far side of the model in view when the camera is very near.
    proj.perspective(fov, aspect, distance * 0.01f, distance * 10 + (max_ - min_).length() * 2);
    const float y = qDegreesToRadians(yaw), p = qDegreesToRadians(pitch);
    const QVector3D eye = target + distance * QVector3D(std::cos(p) * std::sin(y), std::sin(p), std::cos(p) * std::cos(y));
    QMatrix4x4 view;
    view.lookAt(eye, target, QVector3D(0, 1, 0));
    return proj * view;
}

void Preview::redraw()
{
    if (renderer_ && width() > 0 && height() > 0) {
        const qreal ratio = devicePixelRatioF();
        // The frame is asked for in device pixels: a 400 by 300 widget at a ratio of 1.5 gets 600
        // by 450. The number grows only when a request really leaves, otherwise rendering() would
        // stay true.
        renderer_->request({scene_, view_projection(), size() * ratio, ratio, wireframe_, ++asked_});
    }
    update();
}

void Preview::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), BACKGROUND);
    if (empty()) return;
    if (const QImage shown = frame_image(); !shown.isNull()) {
        p.drawImage(QPoint(0, 0), shown);  // while a resize is drawn, the last frame as it was
        return;
    }
    p.setPen(QColor(220, 220, 220));
    const bool failed = !renderer_ || shown_ >= scene_from_;  // a frame came back empty
    p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap,
               failed ? QString::fromUtf8("Aperçu 3D indisponible : OpenGL n'a pas pu dessiner la vue.")
                      : QString::fromUtf8("Chargement…"));
}

void Preview::resizeEvent(QResizeEvent*) { redraw(); }

void Preview::showEvent(QShowEvent*)
{
    // A null image has another size too, so a view shown before its first frame also asks for one.
    if (frame_image().size() != size() * devicePixelRatioF()) redraw();
}

void Preview::mousePressEvent(QMouseEvent* e) { last_ = e->position().toPoint(); }

void Preview::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint d = e->position().toPoint() - last_;
    last_ = e->position().toPoint();
    if (e->buttons() & Qt::LeftButton) {
        yaw -= d.x() * 0.5f;
        // Stopping short of 90° keeps the line of sight from running along the up vector, where
        // lookAt() has no defined orientation.
        pitch = std::clamp(pitch + d.y() * 0.5f, -89.0f, 89.0f);
    } else if (e->buttons() & (Qt::RightButton | Qt::MiddleButton)) {
        // Pan in the screen's plane, so the point under the mouse follows it.
        const float y = qDegreesToRadians(yaw), p = qDegreesToRadians(pitch);
        const QVector3D back(std::cos(p) * std::sin(y), std::sin(p), std::cos(p) * std::cos(y));
        const QVector3D right = QVector3D::crossProduct(QVector3D(0, 1, 0), back).normalized();
        const QVector3D up = QVector3D::crossProduct(back, right);
        // Model units per pixel at the target's depth for a 40° field: distance 3 and 600 pixels
        // give about 0.0036.
        const float per_pixel = 2 * distance * std::tan(qDegreesToRadians(20.0f)) / float(std::max(height(), 1));
        // The target moves against the drag so that the model goes with it; y has the other sign
        // because screen rows count downwards.
        target += (-float(d.x()) * right + float(d.y()) * up) * per_pixel;
    } else {
        return;
    }
    redraw();
}

void Preview::mouseDoubleClickEvent(QMouseEvent*) { frame(); }

// Arrows turn the model, + and − bring it nearer or farther, 0 frames it again.
void Preview::keyPressEvent(QKeyEvent* e)
{
    switch (e->key()) {
    case Qt::Key_Left: yaw += 15; break;
    case Qt::Key_Right: yaw -= 15; break;
    case Qt::Key_Up: pitch = std::clamp(pitch + 10, -89.0f, 89.0f); break;
    case Qt::Key_Down: pitch = std::clamp(pitch - 10, -89.0f, 89.0f); break;
    case Qt::Key_Plus: case Qt::Key_Equal: distance = std::max(distance * 0.85f, 1e-5f); break;
    case Qt::Key_Minus: distance = std::min(distance / 0.85f, 1e7f); break;
    case Qt::Key_0: frame(); break;
    // Other keys go to the base class, which leaves them to the parent widget, and no frame is
    // asked for.
    default: QWidget::keyPressEvent(e); return;
    }
    redraw();
}

void Preview::wheelEvent(QWheelEvent* e)
{
    // One wheel notch is 120 units and multiplies the distance by 0.85; finer steps from a
    // touchpad give a matching fraction, 60 units about 0.92.
    distance *= std::pow(0.85f, e->angleDelta().y() / 120.0f);
    distance = std::clamp(distance, 1e-5f, 1e7f);
    redraw();
}


}  // namespace app
