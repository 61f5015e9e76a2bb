/*
 * Turns encoded images and GLB models into pictures and drawings ready to show. decode_image reads
 * the header first, then takes one of three routes: a big PNG by rows, a big WebP scaled by its
 * decoder, and the rest through Qt's reader. load_image and load_model fetch the entry from the
 * package and turn exceptions into the result's error text; load_model passes its textures through
 * decode_image. model_thumbnail needs only the drawing and those textures, which the materials
 * refer to by index. The functions share no mutable state.
 */
#include "app/loading.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QBuffer>
#include <QImageReader>
#include <QLocale>

namespace app {

namespace {

QString fr(const std::string& text) { return QString::fromStdString(text); }

QString pixels(QSize s)
{
    const QLocale french(QLocale::French);
    return QString::fromUtf8("%1 × %2 px").arg(french.toString(s.width()), french.toString(s.height()));
}

// The coarsest JPEG scale (1, 2, 4, 8) that still gives at least `side` pixels across.
int jpeg_scale(const package::ImageHead& h, int side)
{
    // Doubles while the next scale still leaves enough pixels. For a longest side of 5000 and a
    // `side` of 2048, 5000/2 = 2500 is enough and 5000/4 = 1250 is not, so the scale is 2. An
    // image already smaller than `side` stays at 1.
    int scale = 1;
    const std::uint32_t longest = std::max(h.width, h.height);
    while (scale < 8 && longest / std::uint32_t(scale * 2) >= std::uint32_t(side)) scale *= 2;
    return scale;
}

}  // namespace

LoadedImage decode_image(const std::string& bytes, int side)
{
    LoadedImage out;
    const package::ImageHead head = package::image_head(bytes);
    if (!head.known()) {
        out.error = QString::fromUtf8("Image illisible : ni PNG, ni JPEG, ni WebP lisible.");
        return out;
    }
    // The header's sizes are unsigned 32-bit: clamping them keeps a huge declared value from
    // turning negative as an int, which would make the image look small in the test below.
    out.size = QSize(int(std::min<std::uint32_t>(head.width, 1u << 30)), int(std::min<std::uint32_t>(head.height, 1u << 30)));
    const bool bigger = out.size.width() > side || out.size.height() > side;
    // A QImage built on an outside buffer does not own it; copy() gives the result its own pixels,
    // which outlive the Pixels passed in.
    auto image = [](const package::Pixels& p) {
        return QImage(p.rgba.data(), int(p.width), int(p.height), int(p.width) * 4, QImage::Format_RGBA8888).copy();
    };
    // A big PNG is read row by row at the size shown, interlaced or not; one it cannot read so
    // goes the general way, within the budget.
    if (head.format == package::ImageFormat::png && bigger) {
        // A failure here is not reported: control falls through to the budget check and Qt's
        // reader, which give the final image or error.
        try {
            out.image = image(package::png_scaled(bytes, std::uint32_t(side)));
            return out;
        } catch (const std::exception&) {
        }
    }
    const bool webp = head.format == package::ImageFormat::webp && bigger;
    // The reduction that decode_bytes is to reckon with. For WebP it is the longest side over
    // `side`, rounded up: 5000 at 2048 gives (5000 + 2047) / 2048 = 3. Formats other than JPEG and
    // big WebP are costed at full size.
    const int scale = head.format == package::ImageFormat::jpeg ? jpeg_scale(head, side)
                      : webp ? int((std::max(head.width, head.height) + std::uint32_t(side) - 1) / std::uint32_t(side))
                             : 1;
    const std::uint64_t cost = package::decode_bytes(head, scale);
    if (cost > DISPLAY_BUDGET) {
        out.error = QString::fromUtf8("Image trop grande pour être affichée (%1%2) : son décodage demanderait %3, "
                                      "au-delà de %4.")
                        .arg(pixels(out.size), head.progressive ? QString::fromUtf8(", JPEG progressif")
                                               : webp && head.lossless ? QString::fromUtf8(", WebP sans perte")
                                                                       : QString(),
                             fr(common::size_text(cost)), fr(common::size_text(DISPLAY_BUDGET)));
        return out;
    }
    if (webp) {  // scaled by libwebp while decoding
        // A very long, thin image would round to nothing: 10000 × 1 fitted to 2048 gives 2048 × 0,
        // so each side is raised to at least 1.
        const QSize shown = out.size.scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
        try {
            out.image = image(package::webp_scaled(bytes, std::uint32_t(shown.width()), std::uint32_t(shown.height())));
        } catch (const std::exception& e) {
            out.error = QString::fromUtf8("Image illisible (%1) : %2").arg(pixels(out.size), fr(e.what()));
        }
        return out;
    }
    // fromRawData does not copy: `bytes` must stay alive and unchanged until the reader has
    // finished, which it has when this function returns.
    QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Orientation metadata is ignored, so the picture keeps the width and height that out.size
    // took from the header.
    reader.setAutoTransform(false);
    if (bigger)
        reader.setScaledSize(out.size.scaled(side, side, Qt::KeepAspectRatio));
    out.image = reader.read();
    if (out.image.isNull())
        out.error = QString::fromUtf8("Image illisible (%1) : les données sont endommagées.").arg(pixels(out.size));
    return out;
}

LoadedImage load_image(const std::filesystem::path& zip, const std::string& entry, int side)
{
    // Only the package read needs the catch for its missing or damaged entries; an image refused
    // by decode_image already carries its own error and passes through as it is.
    try {
        return decode_image(package::read_entry(zip, entry), side);
    } catch (const std::exception& e) {
        LoadedImage out;
        out.error = fr(e.what());
        return out;
    }
}

LoadedModel load_model(const std::filesystem::path& zip, const std::string& entry)
{
    LoadedModel out;
    try {
        out.drawing = package::read_glb(package::read_entry(zip, entry));
        // Simplifying comes before the textures are decoded; if it or the read throws, the model
        // returns with an error and no textures.
        out.drawn = package::simplify(out.drawing, DRAWN_TRIANGLES);
    } catch (const std::exception& e) {
        out.error = fr(e.what());
        return out;
    }
    for (std::string& bytes : out.drawing.images) {
        // One texture is pushed per image, null ones included, so that a material's image index
        // also finds its texture. An unreadable texture does not fail the model.
        out.textures.push_back(bytes.empty() ? QImage() : decode_image(bytes, TEXTURE_SIDE).image);
        // Swapping with an empty temporary releases the buffer at once, where clear() could keep
        // its capacity.
        std::string().swap(bytes);  // decoded: the encoded bytes are no longer needed
    }
    return out;
}

QImage model_thumbnail(const package::Drawing& d, const std::vector<QImage>& textures, int side)
{
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    if (d.empty() || side <= 0) return img;
    // The view's starting angle: 30° of yaw, 25° of pitch, orthographic.
    const float yaw = 30 * float(M_PI) / 180, pitch = 25 * float(M_PI) / 180;
    const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    const float c[3] = {(d.min[0] + d.max[0]) / 2, (d.min[1] + d.max[1]) / 2, (d.min[2] + d.max[2]) / 2};
    // Half the diagonal of the bounding box, so the model fits the square whatever the angle. The
    // floor avoids dividing by zero when the box is a single point.
    const float radius = std::max(0.5f * std::hypot(d.max[0] - d.min[0], d.max[1] - d.min[1], d.max[2] - d.min[2]), 1e-6f);
    // Pixels per model unit: a radius of 2 in a 128-pixel square gives 64 / 2 = 32.
    const float k = 0.5f * float(side) / radius;
    auto project = [&](const float* v, float& x, float& y, float& z) {
        const float px = v[0] - c[0], py = v[1] - c[1], pz = v[2] - c[2];
        const float rx = cy * px - sy * pz;          // right
        const float rz = sy * px + cy * pz;          // towards the eye, before pitch
        const float uy = cp * py - sp * rz;          // up
        z = sp * py + cp * rz;                        // towards the eye
        x = float(side) / 2 + rx * k;
        y = float(side) / 2 - uy * k;
    };
    // The greatest depth is nearest to the eye, so starting at minus infinity lets the first
    // triangle on a pixel win.
    std::vector<float> depth(std::size_t(side) * std::size_t(side), -std::numeric_limits<float>::infinity());
    const float light[3] = {0.4f, 0.8f, 0.45f};
    const float ll = std::sqrt(light[0] * light[0] + light[1] * light[1] + light[2] * light[2]);
    // At 4 bytes per pixel the rows have no padding, so pixel (px, py) is at py * side + px, as in
    // `depth`.
    auto* bits = reinterpret_cast<QRgb*>(img.bits());
    for (const auto& b : d.batches) {
        const auto& mat = d.materials[std::size_t(b.material)];
        QColor base = QColor::fromRgbF(mat.color[0], mat.color[1], mat.color[2]);
        // The texture is shrunk to one pixel and that average colours the whole batch. A texture
        // that is missing or null leaves the material's own colour.
        if (mat.image >= 0 && std::size_t(mat.image) < textures.size() && !textures[std::size_t(mat.image)].isNull())
            base = textures[std::size_t(mat.image)].scaled(1, 1, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).pixelColor(0, 0);
        else if (mat.image < 0 && mat.color[0] + mat.color[1] + mat.color[2] > 2.9f)
            base = QColor(205, 205, 200);  // white models get a grey that shading can show
        for (std::size_t t = 0; t + 2 < b.indices.size(); t += 3) {
            // A vertex takes 8 floats, its position first, hence the index times 8.
            const float* v[3] = {&b.vertices[b.indices[t] * 8], &b.vertices[b.indices[t + 1] * 8], &b.vertices[b.indices[t + 2] * 8]};
            float e1[3], e2[3], n[3];
            for (int i = 0; i < 3; ++i) e1[i] = v[1][i] - v[0][i], e2[i] = v[2][i] - v[0][i];
            n[0] = e1[1] * e2[2] - e1[2] * e2[1], n[1] = e1[2] * e2[0] - e1[0] * e2[2], n[2] = e1[0] * e2[1] - e1[1] * e2[0];
            const float nl = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            // Skips triangles without a surface, whose normal has no direction; written this way
            // the test also rejects NaN.
            if (!(nl > 0)) continue;
            // The absolute value lights both faces alike, so winding order does not matter. Shade
            // runs from 0.35 to 1: lit = 0.5 gives 0.675, and a red of 200 becomes 135.
            const float lit = std::abs(n[0] * light[0] + n[1] * light[1] + n[2] * light[2]) / (nl * ll);
            const float shade = std::min(0.35f + 0.65f * lit, 1.0f);
            const QRgb colour = qRgb(int(base.red() * shade), int(base.green() * shade), int(base.blue() * shade));
            float x[3], y[3], z[3];
            for (int i = 0; i < 3; ++i) project(v[i], x[i], y[i], z[i]);
            // Twice the signed area on screen. The weights below are divided by it, so they come
            // out positive inside the triangle for either winding; an edge-on triangle is dropped
            // before that division.
            const float area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
            if (std::abs(area) < 1e-12f) continue;
            // Clamped to the picture, which keeps the indices into `depth` and `bits` in range.
            const int x0 = std::max(0, int(std::floor(std::min({x[0], x[1], x[2]})))),
                      x1 = std::min(side - 1, int(std::ceil(std::max({x[0], x[1], x[2]})))),
                      y0 = std::max(0, int(std::floor(std::min({y[0], y[1], y[2]})))),
                      y1 = std::min(side - 1, int(std::ceil(std::max({y[0], y[1], y[2]}))));
            for (int py = y0; py <= y1; ++py)
                for (int px = x0; px <= x1; ++px) {
                    const float fx = float(px) + 0.5f, fy = float(py) + 0.5f;
                    // Barycentric weights of the pixel's centre: they sum to 1, and a negative one
                    // means the centre lies outside.
                    const float w0 = ((x[1] - fx) * (y[2] - fy) - (x[2] - fx) * (y[1] - fy)) / area;
                    const float w1 = ((x[2] - fx) * (y[0] - fy) - (x[0] - fx) * (y[2] - fy)) / area;
                    const float w2 = 1 - w0 - w1;
                    if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                    // Linear interpolation is exact here because the projection is orthographic.
                    // On equal depth the triangle drawn first stays.
                    const float zz = w0 * z[0] + w1 * z[1] + w2 * z[2];
                    float& dz = depth[std::size_t(py) * std::size_t(side) + std::size_t(px)];
                    if (zz <= dz) continue;
                    dz = zz;
                    bits[std::size_t(py) * std::size_t(side) + std::size_t(px)] = colour;
                }
        }
    }
    return img;
}

}  // namespace app
