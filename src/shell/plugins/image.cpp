// The image plug-in: images from RGBA pixels, encoded bytes or a file, as
// resources of the calling page.
#include "shell/channels.h"
#include "shell/image.h"
#include "shell/plugins/plugins.h"

namespace kelto::shell::plugins {
namespace {

// A JSON array of byte values as bytes.
Result<std::string> byte_array(const PluginCall& c, const char* key) {
    // Example: [255, 0, 128] becomes three bytes, while -1, 1.5 or 256 fails with the same
    // message.
    auto it = c.args.find(key);
    if (it == c.args.end() || !it->is_array())
        return fail(fmt::format("invalid args `{}` for command `{}`: expected a sequence of bytes", key, c.name));
    std::string out;
    out.reserve(it->size());
    for (const auto& v : *it) {
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255)
            return fail(fmt::format("invalid args `{}` for command `{}`: expected a sequence of bytes", key, c.name));
        out.push_back(static_cast<char>(v.get<std::uint64_t>()));
    }
    return out;
}

// Adds the image to the calling page's resources and returns the new resource id. A failed build
// passes its error through.
Result<Json> entered(PluginCall& c, Result<std::shared_ptr<Image>> image) {
    if (!image) return std::move(image).take_error();
    return Json(c.page->resources.add(std::move(*image)));
}

Result<std::shared_ptr<Image>> image_arg(PluginCall& c) {
    auto rid = u32_arg(c, "rid");
    if (!rid) return std::move(rid).take_error();
    // Looks the id up among the calling page's own resources. The text names the expected type in
    // errors.
    return c.page->resources.get<Image>(*rid, "an image");
}

}  // namespace

void install_image(Shell& shell) {
    command(shell, "plugin:image|new", [](Shell&, PluginCall& c) -> Result<Json> {
        auto width = u32_arg(c, "width");
        if (!width) return std::move(width).take_error();
        auto height = u32_arg(c, "height");
        if (!height) return std::move(height).take_error();
        auto rgba = byte_array(c, "rgba");
        if (!rgba) return std::move(rgba).take_error();
        // Width, height and pixels are each read and checked in turn before the image is built.
        return entered(c, image_from_rgba(std::move(*rgba), *width, *height));
    });
    command(shell, "plugin:image|from_bytes", [](Shell&, PluginCall& c) -> Result<Json> {
        // Raw bytes sent with the call take precedence over a "bytes" array in the arguments.
        if (!c.bytes.empty()) return entered(c, image_decode(c.bytes));
        auto bytes = byte_array(c, "bytes");
        if (!bytes) return std::move(bytes).take_error();
        return entered(c, image_decode(*bytes));
    });
    command(shell, "plugin:image|from_path", [](Shell&, PluginCall& c) -> Result<Json> {
        auto path = string_arg(c, "path");
        if (!path) return std::move(path).take_error();
        return entered(c, image_from_file(*path));
    });
    command(shell, "plugin:image|size", [](Shell&, PluginCall& c) -> Result<Json> {
        auto image = image_arg(c);
        if (!image) return std::move(image).take_error();
        return Json{{"width", (*image)->width()}, {"height", (*image)->height()}};
    });
    command(shell, "plugin:image|rgba", [](Shell&, PluginCall& c) -> Result<Json> {
        auto image = image_arg(c);
        if (!image) return std::move(image).take_error();
        Json out = Json::array();
        // Returned as a JSON array of numbers, one per byte, the same form byte_array accepts.
        for (unsigned char b : (*image)->rgba()) out.push_back(b);
        return out;
    });
}

void install_resources(Shell& shell) {
    command(shell, "plugin:resources|close", [](Shell&, PluginCall& c) -> Result<Json> {
        auto rid = u32_arg(c, "rid");
        if (!rid) return std::move(rid).take_error();
        // An id the page does not hold fails.
        if (!c.page->resources.close(*rid)) return fail(fmt::format("unknown resource id {}", *rid));
        return Json(nullptr);
    });
}

}  // namespace kelto::shell::plugins
