/*
 * Turns raw RGBA bytes, encoded PNG, JPEG or ICO data, or a file of such data into Image resources
 * holding tightly packed RGBA, and turns an Image back into a GdkPixbuf. Every path checks the
 * size limits before it stores any pixels. image_from_file reads the file and hands the bytes to
 * image_decode. image_decode picks a gdk-pixbuf loader by signature, refuses oversized images from
 * the header and converts the result to RGBA. image_from_rgba checks the byte count against the
 * declared size.
 */
#include "shell/image.h"

#include <fcntl.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "common/os_error.h"

namespace kelto::shell {
namespace {

Status check_size(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1) return fail(fmt::format("an image needs a width and height of at least 1, not {}x{}", width, height));
    // Sides are checked before the total: 8192x2048 is exactly 16777216 pixels and passes, while
    // 8192x2049 fails on the total.
    if (width > kImageMaxSide || height > kImageMaxSide || width * height > kImageMaxPixels)
        return fail(fmt::format("the image is too large: {}x{} pixels (at most {} a side and {} in all)", width,
                                height, kImageMaxSide, kImageMaxPixels));
    return {};
}

const char* loader_type(std::string_view b) {
    // Only the leading bytes are compared; on shorter data, substr yields a shorter view that
    // compares unequal, so short input gets nullptr.
    if (b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
    if (b.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "jpeg";
    if (b.substr(0, 4) == std::string_view("\0\0\1\0", 4)) return "ico";
    return nullptr;
}

std::string to_rgba(GdkPixbuf* p) {
    const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
    const int channels = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
    const bool alpha = gdk_pixbuf_get_has_alpha(p);
    const guchar* pixels = gdk_pixbuf_read_pixels(p);
    // The output has no row padding, while source rows are rowstride bytes apart and each source
    // pixel is n_channels bytes wide. Images without alpha get 255 as their alpha.
    std::string out(static_cast<std::size_t>(w) * h * 4, '\0');
    for (int y = 0; y < h; ++y) {
        const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            char* d = &out[(static_cast<std::size_t>(y) * w + x) * 4];
            const guchar* s = row + static_cast<std::size_t>(x) * channels;
            d[0] = static_cast<char>(s[0]);
            d[1] = static_cast<char>(s[1]);
            d[2] = static_cast<char>(s[2]);
            d[3] = static_cast<char>(alpha ? s[3] : 255);
        }
    }
    return out;
}

struct Guard {
    bool too_large = false;
    int width = 0, height = 0;
};

}  // namespace

GdkPixbuf* Image::pixbuf(int side) const {
    GBytes* bytes = g_bytes_new(rgba_.data(), rgba_.size());
    // The pixbuf is built over a GBytes copy of rgba_ with a stride of width*4, the layout that
    // image_from_rgba and to_rgba produce. The pixbuf keeps its own reference to the bytes, so the
    // local one is dropped at once.
    GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width_, height_, width_ * 4);
    g_bytes_unref(bytes);
    if (side <= 0 || (width_ <= side && height_ <= side)) return full;
    // The longer side is scaled to side and the other keeps the ratio, truncated but at least 1:
    // 300x100 with side 64 gives 64x21.
    double f = static_cast<double>(side) / std::max(width_, height_);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, std::max(1, static_cast<int>(width_ * f)),
                                                std::max(1, static_cast<int>(height_ * f)), GDK_INTERP_BILINEAR);
    g_object_unref(full);
    return scaled;
}

Result<std::shared_ptr<Image>> image_from_rgba(std::string rgba, std::int64_t width, std::int64_t height) {
    if (auto s = check_size(width, height); !s) return fail(s.error());
    const std::size_t need = static_cast<std::size_t>(width * height * 4);
    if (rgba.size() != need)
        return fail(fmt::format("the pixel data holds {} bytes; a {}x{} RGBA image needs {}", rgba.size(), width,
                                height, need));
    return std::make_shared<Image>(static_cast<int>(width), static_cast<int>(height), std::move(rgba));
}

Result<std::shared_ptr<Image>> image_decode(std::string_view bytes) {
    if (bytes.size() > kImageMaxEncodedBytes)
        return fail(fmt::format("the image data is too large: {} bytes (at most {})", bytes.size(), kImageMaxEncodedBytes));
    const char* type = loader_type(bytes);
    if (!type) return fail("the image data is not PNG, JPEG or ICO");
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
    if (!loader) {
        std::string text = error ? error->message : "no loader";
        if (error) g_error_free(error);
        return fail(fmt::format("cannot decode {} images here: {}", type, text));
    }
    // The size is known from the header: a huge image is refused before
    // any of its pixels are allocated.
    Guard guard;
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. If
    // the header's size fails check_size, the loader is told to scale to 1x1 and the write loop
    // stops before the next chunk.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer g) {
                         auto* guard = static_cast<Guard*>(g);
                         guard->width = w;
                         guard->height = h;
                         if (!check_size(w, h)) {
                             guard->too_large = true;
                             gdk_pixbuf_loader_set_size(l, 1, 1);
                         }
                     }),
                     &guard);
    bool ok = true;
    constexpr std::size_t kChunk = 64 * 1024;
    // Feeding the data in 64 KiB chunks lets a refused header end the work early instead of after
    // the whole input.
    for (std::size_t at = 0; ok && at < bytes.size() && !guard.too_large; at += kChunk) {
        std::size_t n = std::min(kChunk, bytes.size() - at);
        ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &error);
    }
    if (guard.too_large) {
        // The close result is ignored because the image is refused anyway, and the message is
        // rebuilt from the recorded size.
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return fail(check_size(guard.width, guard.height).error());
    }
    if (ok) ok = gdk_pixbuf_loader_close(loader, &error);
    else gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* p = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!p) {
        std::string text = error ? error->message : "no image in the data";
        if (error) g_error_free(error);
        g_object_unref(loader);
        return fail(fmt::format("the image data cannot be decoded: {}", text));
    }
    // The pixbuf belongs to the loader, so it is copied into RGBA before the loader is released.
    auto image = std::make_shared<Image>(gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), to_rgba(p));
    g_object_unref(loader);
    return image;
}

Result<std::shared_ptr<Image>> image_from_file(const std::string& path) {
    if (path.empty() || path[0] != '/') return fail(fmt::format("the image path must be absolute: {}", path));
    // O_NONBLOCK keeps open from waiting on a FIFO or device, which fstat then turns away as not a
    // regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(fmt::format("not a regular file: {}", path));
    }
    if (static_cast<std::uint64_t>(st.st_size) > kImageMaxEncodedBytes) {
        ::close(fd);
        return fail(fmt::format("the image file is too large: {} bytes (at most {})", st.st_size, kImageMaxEncodedBytes));
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    int err = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (err) return fail(os_error(err));
    // A read that returned 0 before the expected size means the file shrank after fstat.
    if (got != data.size()) return fail(fmt::format("the image file changed while it was read: {}", path));
    return image_decode(data);
}

}  // namespace kelto::shell
