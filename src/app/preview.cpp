#include "app/preview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLShaderProgram>
#include <QWheelEvent>

namespace app {

namespace {

const char* VERTEX = R"(
attribute vec3 a_pos;
attribute vec3 a_nrm;
attribute vec2 a_uv;
uniform mat4 u_mvp;
varying vec3 v_nrm;
varying vec2 v_uv;
void main() {
    v_nrm = a_nrm;
    v_uv = a_uv;
    gl_Position = u_mvp * vec4(a_pos, 1.0);
}
)";

const char* FRAGMENT = R"(
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D u_tex;
uniform bool u_textured;
uniform bool u_unlit;
uniform vec4 u_color;
uniform float u_cutoff;
uniform vec3 u_light;
varying vec3 v_nrm;
varying vec2 v_uv;
void main() {
    vec4 c = u_color;
    if (u_textured) c *= texture2D(u_tex, v_uv);
    if (u_cutoff >= 0.0 && c.a < u_cutoff) discard;
    if (u_unlit) { gl_FragColor = c; return; }
    vec3 n = normalize(v_nrm);
    if (!gl_FrontFacing) n = -n;
    float light = 0.45 + 0.55 * max(dot(n, u_light), 0.0) + 0.15 * max(n.y, 0.0);
    gl_FragColor = vec4(min(c.rgb * light, vec3(1.0)), 1.0);
}
)";

}  // namespace

// ---- the 3D view ----------------------------------------------------------------------------

Preview::Preview(QWidget* parent) : QOpenGLWidget(parent)
{
    setMinimumSize(320, 240);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(QString::fromUtf8("Glisser ou flèches : tourner · clic droit ou milieu : déplacer · molette ou "
                                 "+/− : zoom · double-clic ou 0 : recadrer"));
}

Preview::~Preview()
{
    if (context()) disconnect(context(), nullptr, this, nullptr);
    if (uploaded_ && context()) {
        makeCurrent();
        release();
        doneCurrent();
    }
}

void Preview::clear()
{
    set_model(LoadedModel{});
}

void Preview::set_model(LoadedModel model)
{
    model_ = std::move(model);
    const package::Drawing& d = model_.drawing;
    min_ = QVector3D(d.min[0], d.min[1], d.min[2]);
    max_ = QVector3D(d.max[0], d.max[1], d.max[2]);
    // Ground grid: lines every step (1, 2 or 5 times a power of ten, about ten across the
    // model) on the plane under the model.
    grid_.clear();
    if (!empty()) {
        const QVector3D size = max_ - min_;
        const double extent = std::max({double(size.x()), double(size.z()), double(size.y()) * 0.5, 1e-6});
        const double raw = extent / 8;
        const double p = std::pow(10.0, std::floor(std::log10(raw)));
        grid_step_ = raw / p < 2 ? p : raw / p < 5 ? 2 * p : 5 * p;
        const QVector3D c = (min_ + max_) / 2;
        const int half = int(std::ceil(extent * 0.9 / grid_step_)) + 1;
        const double cx = std::round(c.x() / grid_step_) * grid_step_, cz = std::round(c.z() / grid_step_) * grid_step_;
        const float y = min_.y();
        for (int i = -half; i <= half; ++i) {
            const float a = float(i * grid_step_), e = float(half * grid_step_);
            grid_.insert(grid_.end(), {float(cx) + a, y, float(cz) - e, float(cx) + a, y, float(cz) + e});
            grid_.insert(grid_.end(), {float(cx) - e, y, float(cz) + a, float(cx) + e, y, float(cz) + a});
        }
    }
    drop_buffers();
    frame();
}

void Preview::drop_buffers()
{
    if (uploaded_ && context()) {
        makeCurrent();
        release();
        doneCurrent();
    }
}

void Preview::set_wireframe(bool on)
{
    wireframe_ = on;
    update();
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
        const float radius = std::max((max_ - min_).length() / 2, 1e-4f);
        distance = radius / std::sin(qDegreesToRadians(20.0f)) * 1.05f;
    }
    update();
}

QMatrix4x4 Preview::view_projection() const
{
    QMatrix4x4 proj;
    const float aspect = float(std::max(width(), 1)) / float(std::max(height(), 1));
    const float fov = aspect >= 1 ? 40.0f : float(qRadiansToDegrees(2 * std::atan(std::tan(qDegreesToRadians(20.0)) / aspect)));
    proj.perspective(fov, aspect, distance * 0.01f, distance * 10 + (max_ - min_).length() * 2);
    const float y = qDegreesToRadians(yaw), p = qDegreesToRadians(pitch);
    const QVector3D eye = target + distance * QVector3D(std::cos(p) * std::sin(y), std::sin(p), std::cos(p) * std::cos(y));
    QMatrix4x4 view;
    view.lookAt(eye, target, QVector3D(0, 1, 0));
    return proj * view;
}

void Preview::initializeGL()
{
    initializeOpenGLFunctions();
    program_ = std::make_unique<QOpenGLShaderProgram>();
    program_->addShaderFromSourceCode(QOpenGLShader::Vertex, VERTEX);
    program_->addShaderFromSourceCode(QOpenGLShader::Fragment, FRAGMENT);
    program_->bindAttributeLocation("a_pos", 0);
    program_->bindAttributeLocation("a_nrm", 1);
    program_->bindAttributeLocation("a_uv", 2);
    if (!program_->link()) qWarning("preview shaders: %s", qPrintable(program_->log()));
    connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
        makeCurrent();
        release();
        program_.reset();
        doneCurrent();
    });
}

void Preview::release()
{
    if (!buffers_.empty()) glDeleteBuffers(GLsizei(buffers_.size()), buffers_.data());
    for (unsigned t : textures_)
        if (t) glDeleteTextures(1, &t);
    buffers_.clear();
    textures_.clear();
    uploaded_ = false;
}

void Preview::upload()
{
    release();
    GLint max_size = 2048;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    for (const QImage& decoded : model_.textures) {
        unsigned t = 0;
        if (!decoded.isNull()) {
            QImage img = decoded;
            if (img.width() > max_size || img.height() > max_size)
                img = img.scaled(max_size, max_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            // Rows go up as they are: the image's first row is where glTF's v = 0 lies.
            img = img.convertToFormat(QImage::Format_RGBA8888);
            glGenTextures(1, &t);
            glBindTexture(GL_TEXTURE_2D, t);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width(), img.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, img.constBits());
            glGenerateMipmap(GL_TEXTURE_2D);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        }
        textures_.push_back(t);
    }
    const auto& batches = model_.drawing.batches;
    buffers_.resize(batches.size() * 3 + 1);
    glGenBuffers(GLsizei(buffers_.size()), buffers_.data());
    edge_counts_.assign(batches.size(), 0);
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const package::Drawing::Batch& b = batches[i];
        glBindBuffer(GL_ARRAY_BUFFER, buffers_[3 * i]);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(b.vertices.size() * sizeof(float)), b.vertices.data(), GL_STATIC_DRAW);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[3 * i + 1]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(b.indices.size() * sizeof(std::uint32_t)), b.indices.data(),
                     GL_STATIC_DRAW);
        if (wireframe_) {  // edges made when first asked for
            std::vector<std::uint32_t> edges;
            edges.reserve(b.indices.size() * 2);
            for (std::size_t t = 0; t + 2 < b.indices.size(); t += 3)
                edges.insert(edges.end(), {b.indices[t], b.indices[t + 1], b.indices[t + 1], b.indices[t + 2],
                                           b.indices[t + 2], b.indices[t]});
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[3 * i + 2]);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(edges.size() * sizeof(std::uint32_t)), edges.data(),
                         GL_STATIC_DRAW);
            edge_counts_[i] = unsigned(edges.size());
        }
    }
    glBindBuffer(GL_ARRAY_BUFFER, buffers_.back());
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(grid_.size() * sizeof(float)), grid_.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    uploaded_ = true;
}

void Preview::paintGL()
{
    glClearColor(0.19f, 0.21f, 0.24f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (empty() || !program_ || !program_->isLinked()) return;
    if (uploaded_ && wireframe_ && !edge_counts_.empty() && edge_counts_[0] == 0) release();
    if (!uploaded_) upload();
    glEnable(GL_DEPTH_TEST);
    program_->bind();
    program_->setUniformValue("u_mvp", view_projection());
    program_->setUniformValue("u_light", QVector3D(0.4f, 0.8f, 0.45f).normalized());
    program_->setUniformValue("u_tex", 0);
    glActiveTexture(GL_TEXTURE0);

    // Grid first, unlit.
    program_->setUniformValue("u_unlit", true);
    program_->setUniformValue("u_textured", false);
    program_->setUniformValue("u_cutoff", -1.0f);
    program_->setUniformValue("u_color", QVector4D(0.45f, 0.48f, 0.52f, 1.0f));
    glBindBuffer(GL_ARRAY_BUFFER, buffers_.back());
    glEnableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glDisableVertexAttribArray(2);
    glVertexAttrib3f(1, 0, 1, 0);
    glVertexAttrib2f(2, 0, 0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    glDrawArrays(GL_LINES, 0, GLsizei(grid_.size() / 3));

    program_->setUniformValue("u_unlit", false);
    glEnableVertexAttribArray(1);
    glEnableVertexAttribArray(2);
    const auto& batches = model_.drawing.batches;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const package::Drawing::Batch& b = batches[i];
        const package::Drawing::Material& mat = model_.drawing.materials[std::size_t(b.material)];
        const unsigned tex = mat.image >= 0 && std::size_t(mat.image) < textures_.size() ? textures_[std::size_t(mat.image)] : 0;
        // An untextured white surface is drawn light grey, so that its shading shows.
        QVector4D colour(mat.color[0], mat.color[1], mat.color[2], mat.color[3]);
        if (!tex && colour.x() + colour.y() + colour.z() > 2.9f) colour = QVector4D(0.8f, 0.8f, 0.78f, colour.w());
        program_->setUniformValue("u_color", colour);
        program_->setUniformValue("u_textured", tex != 0);
        program_->setUniformValue("u_cutoff", mat.cutoff);
        glBindTexture(GL_TEXTURE_2D, tex);
        if (mat.double_sided) glDisable(GL_CULL_FACE);
        else glEnable(GL_CULL_FACE);
        glBindBuffer(GL_ARRAY_BUFFER, buffers_[3 * i]);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[3 * i + (wireframe_ ? 2 : 1)]);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 8 * sizeof(float), nullptr);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 8 * sizeof(float), reinterpret_cast<void*>(3 * sizeof(float)));
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 8 * sizeof(float), reinterpret_cast<void*>(6 * sizeof(float)));
        if (wireframe_) glDrawElements(GL_LINES, GLsizei(edge_counts_[i]), GL_UNSIGNED_INT, nullptr);
        else glDrawElements(GL_TRIANGLES, GLsizei(b.indices.size()), GL_UNSIGNED_INT, nullptr);
    }
    glDisable(GL_CULL_FACE);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    program_->release();
}

void Preview::mousePressEvent(QMouseEvent* e) { last_ = e->position().toPoint(); }

void Preview::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint d = e->position().toPoint() - last_;
    last_ = e->position().toPoint();
    if (e->buttons() & Qt::LeftButton) {
        yaw -= d.x() * 0.5f;
        pitch = std::clamp(pitch + d.y() * 0.5f, -89.0f, 89.0f);
    } else if (e->buttons() & (Qt::RightButton | Qt::MiddleButton)) {
        // Pan in the screen's plane, so the point under the mouse follows it.
        const float y = qDegreesToRadians(yaw), p = qDegreesToRadians(pitch);
        const QVector3D back(std::cos(p) * std::sin(y), std::sin(p), std::cos(p) * std::cos(y));
        const QVector3D right = QVector3D::crossProduct(QVector3D(0, 1, 0), back).normalized();
        const QVector3D up = QVector3D::crossProduct(back, right);
        const float per_pixel = 2 * distance * std::tan(qDegreesToRadians(20.0f)) / float(std::max(height(), 1));
        target += (-float(d.x()) * right + float(d.y()) * up) * per_pixel;
    } else {
        return;
    }
    update();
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
    default: QOpenGLWidget::keyPressEvent(e); return;
    }
    update();
}

void Preview::wheelEvent(QWheelEvent* e)
{
    distance *= std::pow(0.85f, e->angleDelta().y() / 120.0f);
    distance = std::clamp(distance, 1e-5f, 1e7f);
    update();
}


}  // namespace app
