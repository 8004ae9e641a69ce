// Images a page makes: RGBA pixels from raw bytes, or decoded by gdk-pixbuf
// from PNG, JPEG or ICO data. Used as icons of menu items and tray icons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/resources.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace kelto::shell {

// Limits on what a page may hand over: 8192 pixels a side, 16777216 pixels
// in all (64 MiB of RGBA), 32 MiB of encoded data.
inline constexpr std::int64_t kImageMaxSide = 8192;
inline constexpr std::int64_t kImageMaxPixels = 16777216;
inline constexpr std::size_t kImageMaxEncodedBytes = 32u << 20;

class Image : public Resource {
public:
    Image(int width, int height, std::string rgba) : width_(width), height_(height), rgba_(std::move(rgba)) {}
    int width() const { return width_; }
    int height() const { return height_; }
    // Four bytes a pixel, rows top to bottom, no padding.
    const std::string& rgba() const { return rgba_; }
    // A new pixbuf of the image, scaled down so neither side passes `side`
    // (0: full size). The caller unrefs it.
    GdkPixbuf* pixbuf(int side = 0) const;

private:
    int width_;
    int height_;
    std::string rgba_;
};

Result<std::shared_ptr<Image>> image_from_rgba(std::string rgba, std::int64_t width, std::int64_t height);
// PNG, JPEG or ICO bytes, told apart by their signature.
Result<std::shared_ptr<Image>> image_decode(std::string_view bytes);
// A regular file of encoded image data.
Result<std::shared_ptr<Image>> image_from_file(const std::string& path);

}  // namespace kelto::shell
