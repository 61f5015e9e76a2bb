#include "app/preview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <QImage>
#include <QMouseEvent>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include "common/transform.h"
#include "convert/gltf.h"

namespace app {

namespace {

bool keep_image_bytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                      const unsigned char* bytes, int size, void*)
{
    image->image.assign(bytes, bytes + size);  // decoded later, by the toolkit
    image->width = image->height = 1;
    return true;
}

// The bytes of an accessor's elements, checked against its buffer: element i of `comps`
// components starts at base + i * stride. Empty when anything is out of range.
struct View {
    const unsigned char* base = nullptr;
    std::size_t stride = 0, count = 0;
    int type = 0;
    bool normalized = false;
};

View view_of(const tinygltf::Model& m, int index, int comps)
{
    if (index < 0 || std::size_t(index) >= m.accessors.size()) return {};
    const tinygltf::Accessor& a = m.accessors[std::size_t(index)];
    if (a.bufferView < 0 || std::size_t(a.bufferView) >= m.bufferViews.size() || a.sparse.isSparse) return {};
    if (tinygltf::GetNumComponentsInType(std::uint32_t(a.type)) != comps) return {};
    const tinygltf::BufferView& bv = m.bufferViews[std::size_t(a.bufferView)];
    if (bv.buffer < 0 || std::size_t(bv.buffer) >= m.buffers.size()) return {};
    const auto& data = m.buffers[std::size_t(bv.buffer)].data;
    const int size = tinygltf::GetComponentSizeInBytes(std::uint32_t(a.componentType));
    if (size <= 0) return {};
    const std::size_t elem = std::size_t(size) * std::size_t(comps);
    const std::size_t stride = bv.byteStride ? bv.byteStride : elem;
    if (a.count == 0) return {};
    if (stride < elem) return {};
    if (bv.byteOffset > data.size() || bv.byteLength > data.size() - bv.byteOffset) return {};
    if (a.byteOffset > bv.byteLength || bv.byteLength - a.byteOffset < elem) return {};
    if (a.count - 1 > (bv.byteLength - a.byteOffset - elem) / stride) return {};
    const std::size_t start = bv.byteOffset + a.byteOffset;
    return {data.data() + start, stride, a.count, a.componentType, a.normalized};
}

float component(const View& v, std::size_t i, int k)
{
    const unsigned char* p = v.base + i * v.stride;
    switch (v.type) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
        float f;
        std::memcpy(&f, p + 4 * k, 4);
        return std::isfinite(f) ? f : 0.0f;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return p[k] / (v.normalized ? 255.0f : 1.0f);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        std::uint16_t s;
        std::memcpy(&s, p + 2 * k, 2);
        return s / (v.normalized ? 65535.0f : 1.0f);
    }
    default: return 0.0f;
    }
}

std::size_t index_at(const View& v, std::size_t i)
{
    const unsigned char* p = v.base + i * v.stride;
    switch (v.type) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return p[0];
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        std::uint16_t s;
        std::memcpy(&s, p, 2);
        return s;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        std::uint32_t s;
        std::memcpy(&s, p, 4);
        return s;
    }
    default: return std::size_t(-1);
    }
}

QMatrix4x4 node_matrix(const tinygltf::Node& n)
{
    QMatrix4x4 m;
    if (n.matrix.size() == 16) {
        float f[16];
        for (int i = 0; i < 16; ++i) f[i] = float(n.matrix[std::size_t(i)]);
        return QMatrix4x4(f).transposed();  // glTF stores columns first
    }
    const auto& t = n.translation.size() == 3 ? n.translation : std::vector<double>{0, 0, 0};
    const auto& r = n.rotation.size() == 4 ? n.rotation : std::vector<double>{0, 0, 0, 1};
    const auto& s = n.scale.size() == 3 ? n.scale : std::vector<double>{1, 1, 1};
    const glm::dmat4 trs = common::trs_matrix({t[0], t[1], t[2]}, common::rotation_matrix(r[0], r[1], r[2], r[3]), {s[0], s[1], s[2]});
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) m(row, col) = float(trs[col][row]);
    return m;
}

void add_primitive(Scene& s, const tinygltf::Model& m, const tinygltf::Primitive& p, const QMatrix4x4& world)
{
    if (p.mode != -1 && p.mode != TINYGLTF_MODE_TRIANGLES) return;
    auto attr = [&](const char* name) {
        auto it = p.attributes.find(name);
        return it == p.attributes.end() ? -1 : it->second;
    };
    const View pos = view_of(m, attr("POSITION"), 3);
    if (!pos.base || pos.type != TINYGLTF_COMPONENT_TYPE_FLOAT) return;
    View nrm = view_of(m, attr("NORMAL"), 3);
    if (nrm.count != pos.count || nrm.type != TINYGLTF_COMPONENT_TYPE_FLOAT) nrm = {};
    View uv = view_of(m, attr("TEXCOORD_0"), 2);
    if (uv.count != pos.count) uv = {};

    Scene::Batch b;
    b.material = p.material >= 0 && std::size_t(p.material) < s.materials.size() ? p.material : int(s.materials.size()) - 1;
    const QMatrix3x3 normal_matrix = world.normalMatrix();
    b.vertices.resize(pos.count * 8);
    for (std::size_t i = 0; i < pos.count; ++i) {
        float* v = &b.vertices[i * 8];
        const QVector3D w = world.map(QVector3D(component(pos, i, 0), component(pos, i, 1), component(pos, i, 2)));
        v[0] = w.x(), v[1] = w.y(), v[2] = w.z();
        QVector3D n(0, 1, 0);
        if (nrm.base) {
            const float a[3] = {component(nrm, i, 0), component(nrm, i, 1), component(nrm, i, 2)};
            n = QVector3D(normal_matrix(0, 0) * a[0] + normal_matrix(0, 1) * a[1] + normal_matrix(0, 2) * a[2],
                          normal_matrix(1, 0) * a[0] + normal_matrix(1, 1) * a[1] + normal_matrix(1, 2) * a[2],
                          normal_matrix(2, 0) * a[0] + normal_matrix(2, 1) * a[1] + normal_matrix(2, 2) * a[2])
                    .normalized();
        }
        v[3] = n.x(), v[4] = n.y(), v[5] = n.z();
        v[6] = uv.base ? component(uv, i, 0) : 0.0f;
        v[7] = uv.base ? component(uv, i, 1) : 0.0f;
        s.min = QVector3D(std::min(s.min.x(), w.x()), std::min(s.min.y(), w.y()), std::min(s.min.z(), w.z()));
        s.max = QVector3D(std::max(s.max.x(), w.x()), std::max(s.max.y(), w.y()), std::max(s.max.z(), w.z()));
    }
    if (p.indices >= 0) {
        const View idx = view_of(m, p.indices, 1);
        if (!idx.base) return;
        b.indices.reserve(idx.count);
        for (std::size_t i = 0; i + 2 < idx.count; i += 3) {
            const std::size_t t[3] = {index_at(idx, i), index_at(idx, i + 1), index_at(idx, i + 2)};
            if (t[0] >= pos.count || t[1] >= pos.count || t[2] >= pos.count) continue;
            for (std::size_t k : t) b.indices.push_back(unsigned(k));
        }
    } else {
        for (std::size_t i = 0; i < pos.count / 3 * 3; ++i) b.indices.push_back(unsigned(i));
    }
    if (b.indices.empty()) return;
    s.triangles += b.indices.size() / 3;
    s.batches.push_back(std::move(b));
}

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

Scene load_scene(const std::string& glb)
{
    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(keep_image_bytes, nullptr);
    tinygltf::Model m;
    std::string err, warn;
    if (glb.size() > std::numeric_limits<unsigned>::max() ||
        !loader.LoadBinaryFromMemory(&m, &err, &warn, reinterpret_cast<const unsigned char*>(glb.data()),
                                     unsigned(glb.size())))
        throw std::runtime_error("GLB illisible : " + common::trim(err));
    Scene s;
    for (const tinygltf::Image& img : m.images) s.images.emplace_back(img.image.begin(), img.image.end());
    for (const tinygltf::Material& mat : m.materials) {
        Scene::Material sm;
        const auto& f = mat.pbrMetallicRoughness.baseColorFactor;
        for (std::size_t i = 0; i < 4 && i < f.size(); ++i) sm.color[i] = float(f[i]);
        const int t = mat.pbrMetallicRoughness.baseColorTexture.index;
        if (t >= 0 && std::size_t(t) < m.textures.size()) {
            const int src = m.textures[std::size_t(t)].source;
            if (src >= 0 && std::size_t(src) < s.images.size()) sm.image = src;
        }
        if (mat.alphaMode == "MASK") sm.cutoff = float(mat.alphaCutoff);
        sm.double_sided = mat.doubleSided;
        s.materials.push_back(sm);
    }
    s.materials.push_back({});  // glTF's default material, for primitives without one
    const float inf = std::numeric_limits<float>::infinity();
    s.min = QVector3D(inf, inf, inf);
    s.max = -s.min;
    std::vector<std::pair<int, QMatrix4x4>> stack;
    const int scene = m.defaultScene >= 0 && std::size_t(m.defaultScene) < m.scenes.size() ? m.defaultScene : 0;
    if (std::size_t(scene) < m.scenes.size())
        for (int n : m.scenes[std::size_t(scene)].nodes) stack.emplace_back(n, QMatrix4x4());
    std::size_t visits = 0;
    while (!stack.empty() && visits++ < 100000) {
        auto [i, parent] = stack.back();
        stack.pop_back();
        if (i < 0 || std::size_t(i) >= m.nodes.size()) continue;
        const tinygltf::Node& n = m.nodes[std::size_t(i)];
        const QMatrix4x4 world = parent * node_matrix(n);
        if (n.mesh >= 0 && std::size_t(n.mesh) < m.meshes.size())
            for (const tinygltf::Primitive& p : m.meshes[std::size_t(n.mesh)].primitives) add_primitive(s, m, p, world);
        for (int c : n.children) stack.emplace_back(c, world);
    }
    if (s.empty()) throw std::runtime_error("Ce GLB ne contient aucun triangle à afficher.");
    return s;
}

// ---- the 3D view ----------------------------------------------------------------------------

Preview::Preview(QWidget* parent) : QOpenGLWidget(parent)
{
    setMinimumSize(320, 240);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(QString::fromUtf8("Glisser : tourner · clic droit ou milieu : déplacer · molette : zoom · "
                                 "double-clic : recadrer"));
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
    set_scene(Scene{});
}

void Preview::set_scene(Scene scene)
{
    scene_ = std::move(scene);
    // Ground grid: lines every step (1, 2 or 5 times a power of ten, about ten across the
    // model) on the plane under the model.
    grid_.clear();
    if (!scene_.empty()) {
        const QVector3D size = scene_.max - scene_.min;
        const double extent = std::max({double(size.x()), double(size.z()), double(size.y()) * 0.5, 1e-6});
        const double raw = extent / 8;
        const double p = std::pow(10.0, std::floor(std::log10(raw)));
        grid_step_ = raw / p < 2 ? p : raw / p < 5 ? 2 * p : 5 * p;
        const QVector3D c = (scene_.min + scene_.max) / 2;
        const int half = int(std::ceil(extent * 0.9 / grid_step_)) + 1;
        const double cx = std::round(c.x() / grid_step_) * grid_step_, cz = std::round(c.z() / grid_step_) * grid_step_;
        const float y = scene_.min.y();
        for (int i = -half; i <= half; ++i) {
            const float a = float(i * grid_step_), e = float(half * grid_step_);
            grid_.insert(grid_.end(), {float(cx) + a, y, float(cz) - e, float(cx) + a, y, float(cz) + e});
            grid_.insert(grid_.end(), {float(cx) - e, y, float(cz) + a, float(cx) + e, y, float(cz) + a});
        }
    }
    if (uploaded_ && context()) {
        makeCurrent();
        release();
        doneCurrent();
    }
    frame();
}

void Preview::frame()
{
    yaw = 30;
    pitch = 25;
    if (scene_.empty()) {
        target = {};
        distance = 1;
    } else {
        target = (scene_.min + scene_.max) / 2;
        const float radius = std::max((scene_.max - scene_.min).length() / 2, 1e-4f);
        distance = radius / std::sin(qDegreesToRadians(20.0f)) * 1.05f;
    }
    update();
}

QMatrix4x4 Preview::view_projection() const
{
    QMatrix4x4 proj;
    const float aspect = float(std::max(width(), 1)) / float(std::max(height(), 1));
    const float fov = aspect >= 1 ? 40.0f : float(qRadiansToDegrees(2 * std::atan(std::tan(qDegreesToRadians(20.0)) / aspect)));
    proj.perspective(fov, aspect, distance * 0.01f, distance * 10 + (scene_.max - scene_.min).length() * 2);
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
    for (const std::string& bytes : scene_.images) {
        QImage img = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()));
        unsigned t = 0;
        if (!img.isNull()) {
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
    buffers_.resize(scene_.batches.size() * 2 + 1);
    glGenBuffers(GLsizei(buffers_.size()), buffers_.data());
    for (std::size_t i = 0; i < scene_.batches.size(); ++i) {
        const Scene::Batch& b = scene_.batches[i];
        glBindBuffer(GL_ARRAY_BUFFER, buffers_[2 * i]);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(b.vertices.size() * sizeof(float)), b.vertices.data(), GL_STATIC_DRAW);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[2 * i + 1]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(b.indices.size() * sizeof(unsigned)), b.indices.data(),
                     GL_STATIC_DRAW);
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
    if (scene_.empty() || !program_ || !program_->isLinked()) return;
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
    for (std::size_t i = 0; i < scene_.batches.size(); ++i) {
        const Scene::Batch& b = scene_.batches[i];
        const Scene::Material& mat = scene_.materials[std::size_t(b.material)];
        const unsigned tex = mat.image >= 0 ? textures_[std::size_t(mat.image)] : 0;
        program_->setUniformValue("u_color", QVector4D(mat.color[0], mat.color[1], mat.color[2], mat.color[3]));
        program_->setUniformValue("u_textured", tex != 0);
        program_->setUniformValue("u_cutoff", mat.cutoff);
        glBindTexture(GL_TEXTURE_2D, tex);
        if (mat.double_sided) glDisable(GL_CULL_FACE);
        else glEnable(GL_CULL_FACE);
        glBindBuffer(GL_ARRAY_BUFFER, buffers_[2 * i]);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[2 * i + 1]);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 8 * sizeof(float), nullptr);
        glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 8 * sizeof(float), reinterpret_cast<void*>(3 * sizeof(float)));
        glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 8 * sizeof(float), reinterpret_cast<void*>(6 * sizeof(float)));
        glDrawElements(GL_TRIANGLES, GLsizei(b.indices.size()), GL_UNSIGNED_INT, nullptr);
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

void Preview::wheelEvent(QWheelEvent* e)
{
    distance *= std::pow(0.85f, e->angleDelta().y() / 120.0f);
    distance = std::clamp(distance, 1e-5f, 1e7f);
    update();
}

// ---- the map's top view ---------------------------------------------------------------------

QColor terrain_colour(const std::string& type)
{
    static const std::vector<std::pair<std::string, QColor>> colours = {
        {"ruins", QColor(176, 120, 80)},    {"woods", QColor(60, 150, 60)},       {"hill", QColor(170, 150, 90)},
        {"building", QColor(150, 90, 170)}, {"industrial", QColor(200, 170, 40)}, {"barricade", QColor(210, 90, 60)},
        {"crater", QColor(120, 110, 100)},  {"water", QColor(60, 130, 210)},      {"river", QColor(90, 170, 230)},
        {"swamp", QColor(90, 120, 80)},     {"impassable", QColor(100, 100, 110)},
    };
    for (const auto& [name, c] : colours)
        if (name == type) return c;
    return QColor::fromHsv(int(std::hash<std::string>{}(type) % 360), 140, 200);
}

MapView::MapView(QWidget* parent) : QWidget(parent) { setMinimumSize(320, 240); }

void MapView::set_map(const package::MapRow& map,
                      const std::vector<std::pair<std::string, package::Footprint>>& footprints)
{
    map_ = map;
    footprints_ = footprints;
    has_map_ = true;
    update();
}

void MapView::clear()
{
    has_map_ = false;
    update();
}

void MapView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(48, 53, 60));
    if (!has_map_) return;
    p.setRenderHint(QPainter::Antialiasing);

    auto footprint = [&](const std::string& glb) {
        for (const auto& [name, f] : footprints_)
            if (name == glb && f.known) return f;
        return package::Footprint{-0.5, 0.5, -0.5, 0.5, false};
    };
    // Seen from above: x to the right, depth (the piece's y) upwards; a positive yaw turns
    // a piece clockwise, as the tabletop turns it.
    QRectF world(-map_.table_x / 2, -map_.table_z / 2, map_.table_x, map_.table_z);
    for (const auto& pc : map_.pieces) world |= QRectF(pc.x - 0.5, -pc.y - 0.5, 1, 1);
    const double margin = 30;
    const double legend = 22;
    const double s = std::min((width() - 2 * margin) / std::max(world.width(), 1e-6),
                              (height() - 2 * margin - legend) / std::max(world.height(), 1e-6));
    p.translate(width() / 2.0 - world.center().x() * s, (height() - legend) / 2.0 - world.center().y() * s);
    p.scale(s, s);

    const QRectF table(-map_.table_x / 2, -map_.table_z / 2, map_.table_x, map_.table_z);
    p.setPen(QPen(QColor(200, 200, 200), 0));
    p.setBrush(QColor(82, 96, 76));
    p.drawRect(table);
    QPen grid(QColor(255, 255, 255, 40), 0);
    p.setPen(grid);
    for (double x = std::ceil(table.left()); x < table.right(); x += 6) p.drawLine(QPointF(x, table.top()), QPointF(x, table.bottom()));
    for (double z = std::ceil(table.top()); z < table.bottom(); z += 6) p.drawLine(QPointF(table.left(), z), QPointF(table.right(), z));

    for (const auto& pc : map_.pieces) {
        const package::Footprint f = footprint(pc.glb);
        p.save();
        p.translate(pc.x, -pc.y);
        p.rotate(pc.rotation);
        p.scale(pc.scale, pc.scale_z);
        // The model's depth axis points up the screen, as the map's.
        QRectF r(f.min_x, -f.max_z, f.max_x - f.min_x, f.max_z - f.min_z);
        QColor c = terrain_colour(pc.terrain);
        c.setAlpha(200);
        p.setBrush(c);
        p.setPen(QPen(c.darker(160), 0));
        p.drawRect(r);
        p.restore();
    }
    p.resetTransform();

    // Legend: each terrain type of the map with its count.
    double x = 8;
    const double y = height() - legend + 4;
    p.setFont(font());
    for (const auto& [type, count] : map_.terrains) {
        p.setBrush(terrain_colour(type));
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(x, y + 2, 12, 12));
        p.setPen(QColor(230, 230, 230));
        const QString label = QString::fromStdString(type) + " " + QString::number(count);
        p.drawText(QPointF(x + 16, y + 13), label);
        x += 16 + p.fontMetrics().horizontalAdvance(label) + 14;
    }
}

}  // namespace app
