// What the package browser decodes on worker threads: a model for the 3D view, an image for
// display, a thumbnail. Each call reads from the package itself and never throws: a failure
// comes back as a French message. Nothing here touches a widget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <QImage>
#include <QSize>
#include <QString>

#include "package/package.h"

namespace app {

// The most memory one image's decoding may take for display (a bigger one is refused with
// its size) and the largest side shown.
constexpr std::uint64_t DISPLAY_BUDGET = std::uint64_t(256) << 20;
constexpr int DISPLAY_SIDE = 2048;
constexpr int TEXTURE_SIDE = 2048;
// Triangles the 3D view draws at most; a bigger model is shown simplified.
constexpr std::uint64_t DRAWN_TRIANGLES = 250000;

struct LoadedImage {
    QImage image;        // scaled to fit the side asked for; null on failure
    QSize size;          // the image's own size, from its header
    QString error;       // French, "" on success
};

// Decodes encoded image bytes to at most `side` pixels across, checking the header's size
// against DISPLAY_BUDGET before any decoder allocates.
LoadedImage decode_image(const std::string& bytes, int side);

// Reads an image entry of the package and decodes it as decode_image does.
LoadedImage load_image(const std::filesystem::path& zip, const std::string& entry, int side);

struct LoadedModel {
    package::Drawing drawing;
    std::vector<QImage> textures;  // one per drawing image, null when it could not be shown
    std::uint64_t drawn = 0;       // triangles drawn: fewer than the model's when simplified
    QString error;                 // French, "" on success
};

// Reads a GLB entry of the package for the 3D view, its textures decoded.
LoadedModel load_model(const std::filesystem::path& zip, const std::string& entry);

// A small shaded picture of a model seen from the view's starting angle, drawn in software.
QImage model_thumbnail(const package::Drawing& drawing, const std::vector<QImage>& textures, int side);

}  // namespace app
