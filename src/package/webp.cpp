// A WebP decoded straight to the size shown: libwebp's decoder scales its rows as they come,
// so a 16383² photo shown in a window never needs its 1 Go of pixels at once.
#include "package/package.h"

#include <stdexcept>

#include <webp/decode.h>

namespace package {

Pixels webp_scaled(std::string_view bytes, std::uint32_t width, std::uint32_t height)
{
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw std::runtime_error("WebP illisible : décodeur incompatible");
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK)
        throw std::runtime_error("WebP illisible : en-tête endommagé");
    if (config.input.has_animation) throw std::runtime_error("WebP animé : non affiché");
    if (width == 0 || height == 0 || width > std::uint32_t(config.input.width) || height > std::uint32_t(config.input.height))
        throw std::runtime_error("WebP : taille demandée invalide");
    Pixels out;
    out.width = width;
    out.height = height;
    out.rgba.assign(std::size_t(width) * height * 4, 0);
    config.options.use_scaling = 1;
    config.options.scaled_width = int(width);
    config.options.scaled_height = int(height);
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;  // rows written into ours, no second image
    config.output.u.RGBA.rgba = out.rgba.data();
    config.output.u.RGBA.stride = int(width) * 4;
    config.output.u.RGBA.size = out.rgba.size();
    const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OUT_OF_MEMORY) throw std::runtime_error("WebP illisible : mémoire insuffisante");
    if (status != VP8_STATUS_OK) throw std::runtime_error("WebP illisible : les données sont endommagées");
    return out;
}

}  // namespace package
