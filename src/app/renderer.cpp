/*
 * Draws scenes into an offscreen framebuffer and hands each result back as a QImage through a
 * callback. Renderer takes the requests and owns the thread; a Drawer holds the context and must
 * be made, used and destroyed on one thread; Gl keeps what is uploaded of the current scene and
 * issues the OpenGL calls. Where the platform has no threaded OpenGL, the same Drawer is used
 * directly inside request().
 */
#include "app/renderer.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>

namespace app {

namespace {

// Normals pass through untransformed, so lighting is worked out in the model's own frame and stays
// fixed to the model while the camera turns.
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

// The GL side of the drawing thread: what is uploaded of the scene shown, and the target.
class Gl : protected QOpenGLFunctions {
public:
    // Needs a current context, as do the other methods; false when the shaders do not link.
    bool start();
    QImage draw(const FrameRequest& f);
    void release();
    void finish();  // everything freed, while the context is still current

private:
    void upload(const Scene& scene, bool wireframe);

    std::unique_ptr<QOpenGLShaderProgram> program_;
    std::unique_ptr<QOpenGLFramebufferObject> target_;
    // Holding the scene, not just its address, means a new scene can't be allocated at the same
    // address and pass for the one uploaded.
    std::shared_ptr<const Scene> uploaded_;
    std::vector<unsigned> buffers_;   // three per batch: vertices, indices, edges; then the grid
    std::vector<unsigned> edge_counts_;
    std::vector<unsigned> textures_;  // one per texture (0 when it could not be decoded)
    // Whether the current upload includes the edge buffers.
    bool edges_ = false;
};

bool Gl::start()
{
    initializeOpenGLFunctions();
    program_ = std::make_unique<QOpenGLShaderProgram>();
    program_->addShaderFromSourceCode(QOpenGLShader::Vertex, VERTEX);
    program_->addShaderFromSourceCode(QOpenGLShader::Fragment, FRAGMENT);
    // Locations take effect at link time, so they are bound before it; draw() relies on 0, 1 and
    // 2.
    program_->bindAttributeLocation("a_pos", 0);
    program_->bindAttributeLocation("a_nrm", 1);
    program_->bindAttributeLocation("a_uv", 2);
    return program_->link();
}

// Also forgets uploaded_, so the next draw of a non-empty scene uploads again.
void Gl::release()
{
    if (!buffers_.empty()) glDeleteBuffers(GLsizei(buffers_.size()), buffers_.data());
    for (unsigned t : textures_)
        if (t) glDeleteTextures(1, &t);
    buffers_.clear();
    textures_.clear();
    uploaded_.reset();
}

void Gl::finish()
{
    release();
    target_.reset();
    program_.reset();
}

void Gl::upload(const Scene& scene, bool wireframe)
{
    release();
    // This value stands if the query writes nothing.
    GLint max_size = 2048;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    for (const QImage& decoded : scene.model.textures) {
        // An undecoded image still takes a place, as 0, so that a material's image number remains
        // a valid index into textures_.
        unsigned t = 0;
        if (!decoded.isNull()) {
            QImage img = decoded;
            // With a limit of 2048, a 4096 by 1024 image becomes 2048 by 512.
            if (img.width() > max_size || img.height() > max_size)
                img = img.scaled(max_size, max_size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            // Rows go up as they are: the image's first row is where glTF's v = 0 lies.
            img = img.convertToFormat(QImage::Format_RGBA8888);
            glGenTextures(1, &t);
            glBindTexture(GL_TEXTURE_2D, t);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width(), img.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, img.constBits());
            // The minifying filter below reads mipmaps; without them the texture would be
            // incomplete and not sample properly.
            glGenerateMipmap(GL_TEXTURE_2D);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        }
        textures_.push_back(t);
    }
    const auto& batches = scene.model.drawing.batches;
    // Two batches make 7 buffers: 0 to 2 for the first, 3 to 5 for the second and 6 for the grid,
    // which is why the grid is found with back().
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
        if (wireframe) {  // edges made when first asked for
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
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(scene.grid.size() * sizeof(float)), scene.grid.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    edges_ = wireframe;
}

QImage Gl::draw(const FrameRequest& f)
{
    // The framebuffer is kept from frame to frame and remade only when the size changes.
    if (!target_ || target_->size() != f.size) {
        target_.reset();
        target_ = std::make_unique<QOpenGLFramebufferObject>(f.size, QOpenGLFramebufferObject::CombinedDepthStencil);
    }
    // The null image still reaches the callback with its number, which lets the widget report the
    // failure.
    if (!target_->isValid() || !target_->bind()) return {};
    glViewport(0, 0, f.size.width(), f.size.height());
    // Nearly the colour the widget fills its background with, so the first frame brings no visible
    // jump.
    glClearColor(0.19f, 0.21f, 0.24f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    const bool drawn = f.scene && !f.scene->model.drawing.empty();
    if (!drawn) {
        release();
    } else {
        // Turning wireframe on for the first time uploads the scene again with its edges. Turning
        // it off costs nothing: the edges stay in place, ready for the next time.
        if (uploaded_ != f.scene || (f.wireframe && !edges_)) {
            upload(*f.scene, f.wireframe);
            uploaded_ = f.scene;
        }
        glEnable(GL_DEPTH_TEST);
        program_->bind();
        program_->setUniformValue("u_mvp", f.view_projection);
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
        // The grid's buffer holds positions only. Attributes 1 and 2 must be off here, or they
        // would read through pointers left by the previous model; constant values replace them.
        glDisableVertexAttribArray(1);
        glDisableVertexAttribArray(2);
        glVertexAttrib3f(1, 0, 1, 0);
        glVertexAttrib2f(2, 0, 0);
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDrawArrays(GL_LINES, 0, GLsizei(f.scene->grid.size() / 3));

        program_->setUniformValue("u_unlit", false);
        glEnableVertexAttribArray(1);
        glEnableVertexAttribArray(2);
        const package::Drawing& d = f.scene->model.drawing;
        for (std::size_t i = 0; i < d.batches.size(); ++i) {
            const package::Drawing::Batch& b = d.batches[i];
            const package::Drawing::Material& mat = d.materials[std::size_t(b.material)];
            // No image, a number out of range or an undecoded image all give 0, and the surface is
            // drawn in its plain colour.
            const unsigned tex = mat.image >= 0 && std::size_t(mat.image) < textures_.size() ? textures_[std::size_t(mat.image)] : 0;
            // An untextured white surface is drawn light grey, so that its shading shows.
            QVector4D colour(mat.color[0], mat.color[1], mat.color[2], mat.color[3]);
            // Plain white adds up to 3 and is replaced; 0.95 in each channel adds up to 2.85 and
            // is kept.
            if (!tex && colour.x() + colour.y() + colour.z() > 2.9f) colour = QVector4D(0.8f, 0.8f, 0.78f, colour.w());
            program_->setUniformValue("u_color", colour);
            program_->setUniformValue("u_textured", tex != 0);
            program_->setUniformValue("u_cutoff", mat.cutoff);
            glBindTexture(GL_TEXTURE_2D, tex);
            // Set for each batch, since the previous one may have left culling either way.
            if (mat.double_sided) glDisable(GL_CULL_FACE);
            else glEnable(GL_CULL_FACE);
            glBindBuffer(GL_ARRAY_BUFFER, buffers_[3 * i]);
            // Both modes share the vertices; only the index buffer differs.
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers_[3 * i + (f.wireframe ? 2 : 1)]);
            // A vertex is 8 floats, 32 bytes: position at 0, normal at 12, texture coordinates at
            // 24.
            glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 8 * sizeof(float), nullptr);
            glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 8 * sizeof(float), reinterpret_cast<void*>(3 * sizeof(float)));
            glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 8 * sizeof(float), reinterpret_cast<void*>(6 * sizeof(float)));
            if (f.wireframe) glDrawElements(GL_LINES, GLsizei(edge_counts_[i]), GL_UNSIGNED_INT, nullptr);
            else glDrawElements(GL_TRIANGLES, GLsizei(b.indices.size()), GL_UNSIGNED_INT, nullptr);
        }
        glDisable(GL_CULL_FACE);
        glDisable(GL_DEPTH_TEST);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        program_->release();
    }
    // Read back as the window paints it: opaque, in the backing store's own format.
    QImage frame = target_->toImage(true).convertToFormat(QImage::Format_RGB32);
    target_->release();
    // With the ratio set, the image painted at 0, 0 covers the widget's logical size.
    frame.setDevicePixelRatio(f.pixel_ratio);
    return frame;
}

}  // namespace

// A context and its GL objects, bound to the thread that constructs it; the surface is only
// borrowed and must outlive it.
struct Renderer::Drawer {
    QOffscreenSurface& surface;
    QOpenGLContext context;
    Gl gl;
    bool ready = false, linked = false;

    explicit Drawer(QOffscreenSurface& s) : surface(s)
    {
        context.setFormat(surface.format());
        ready = context.create() && context.makeCurrent(&surface);
        linked = ready && gl.start();
    }
    ~Drawer()
    {
        // GL objects can only be freed with their context current, so this happens before the
        // members are destroyed.
        if (ready && context.makeCurrent(&surface)) {
            gl.finish();
            context.doneCurrent();
        }
    }
    QImage draw(const FrameRequest& f)
    {
        // A failed setup doesn't stop the requests: each one is answered with a null image.
        if (!linked || f.size.isEmpty() || !context.makeCurrent(&surface)) return {};
        return gl.draw(f);
    }
};

Renderer::Renderer(Drawn drawn) : drawn_(std::move(drawn)), surface_(std::make_unique<QOffscreenSurface>())
{
    surface_->setFormat(QSurfaceFormat::defaultFormat());
    // Qt wants an offscreen surface created on the GUI thread, so the Renderer has to be
    // constructed there.
    surface_->create();
    if (QOpenGLContext::supportsThreadedOpenGL()) thread_ = std::thread([this] { run(); });
}

Renderer::~Renderer()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock: otherwise the thread could test the condition, miss the change and
        // then sleep through the notification. A frame still pending is dropped.
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    // The drawer refers to surface_, so it goes while the surface still exists.
    here_.reset();
}

void Renderer::request(FrameRequest frame)
{
    if (!thread_.joinable()) {
        if (!here_) here_ = std::make_unique<Drawer>(*surface_);
        const std::uint64_t number = frame.number;
        // Without a thread the callback runs before request() returns.
        drawn_(here_->draw(frame), number);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // There is one slot, not a queue, so a fast drag doesn't pile up work. If 5, 6 and 7 are
        // asked for while 4 is being drawn, only 7 follows; callers must accept that some numbers
        // never come back.
        pending_ = std::move(frame);
        has_pending_ = true;
    }
    wake_.notify_one();
}

void Renderer::run()
{
    // Made here and not in the constructor, because the context has to belong to the thread that
    // makes it current.
    Drawer drawer(*surface_);
    for (;;) {
        FrameRequest f;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || has_pending_; });
            if (stop_) break;
            f = std::move(pending_);
            pending_ = {};
            has_pending_ = false;
        }
        const std::uint64_t number = f.number;
        // Drawn outside the lock, so request() never waits for a frame to finish.
        QImage frame = drawer.draw(f);
        f = {};  // the scene may be the last hold on a model: let it go here, not on the UI thread
        drawn_(std::move(frame), number);
    }
}

}  // namespace app
