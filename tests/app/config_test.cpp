// The built-in configuration: the one configured window and the updater's
// feed and key.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/config.h"
#include "common/base64.h"

namespace kelto::config {
namespace {

// Pins the generated app context: product identity, one hidden main window with its sizes and
// otherwise default flags, the updater feed and key, and the default icon size. The key test
// decodes the base64 key file, splits the comment line from the key line, and checks that the key
// bytes carry the same id the comment names.
TEST(Config, OnlyTheHiddenMainWindowIsConfigured) {
    AppContext ctx = generate_context();
    EXPECT_EQ(ctx.product_name, "Kelto Desk");
    EXPECT_EQ(ctx.version, "0.6.1");
    EXPECT_EQ(ctx.identifier, "com.kelto.kelto");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const WindowSpec& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Kelto Desk");
    EXPECT_EQ(w.inner_size.width, 800);
    EXPECT_EQ(w.inner_size.height, 600);
    ASSERT_TRUE(w.min_inner_size.has_value());
    EXPECT_EQ(w.min_inner_size->width, 420);
    EXPECT_EQ(w.min_inner_size->height, 280);
    EXPECT_FALSE(w.max_inner_size.has_value());
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.parent.has_value());
    // Everything else is a window's default.
    WindowSpec defaults;
    EXPECT_EQ(w.resizable, defaults.resizable);
    EXPECT_EQ(w.decorations, defaults.decorations);
    EXPECT_EQ(w.focus, defaults.focus);
    EXPECT_EQ(w.maximized, defaults.maximized);
    EXPECT_EQ(w.fullscreen, defaults.fullscreen);
    EXPECT_EQ(w.always_on_top, defaults.always_on_top);
}

TEST(Config, UpdaterFeedIsOneFixedUrlAndTheKeyAMinisignPublicKeyFile) {
    UpdaterSettings u = generate_context().updater;
    ASSERT_EQ(u.endpoints.size(), 1u);
    const std::string& url = u.endpoints[0];
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_TRUE(url.ends_with("/kelto/latest.json")) << url;
    // No braces or dollar sign means the URL holds no placeholder left to fill in.
    EXPECT_EQ(url.find_first_of("{}$"), std::string::npos) << url;

    // 152 base64 characters decode to at most 152 / 4 * 3 = 114 bytes.
    ASSERT_EQ(u.pubkey.size(), 152u);
    auto file = base64_decode(u.pubkey);
    ASSERT_TRUE(file.has_value());
    const std::string comment = "untrusted comment: minisign public key ";
    ASSERT_EQ(file->rfind(comment, 0), 0u) << *file;
    const auto eol = file->find('\n');
    ASSERT_NE(eol, std::string::npos);
    // The key id is the text between the comment prefix and the first newline.
    const std::string key_id = file->substr(comment.size(), eol - comment.size());
    // The key line runs from after the first newline to the next one; with no second newline find
    // gives npos and substr takes the rest.
    const std::string key_line = file->substr(eol + 1, file->find('\n', eol + 1) - eol - 1);
    auto key = base64_decode(key_line);
    ASSERT_TRUE(key.has_value());
    // "Ed", the key id (little-endian), the 32-byte Ed25519 key.
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ(key->substr(0, 2), "Ed");
    std::string id;
    // Bytes 9 down to 2 are printed highest first as uppercase hex, turning the 8 little-endian id
    // bytes into the 16 characters the comment line shows.
    for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>((*key)[i]));
    EXPECT_EQ(id, key_id);
}

// 32 × 32 pixels × 4 bytes per RGBA pixel = 4096 bytes.
TEST(Config, DefaultWindowIconIs32By32Rgba) { EXPECT_EQ(default_window_icon().size(), 4096u); }

}  // namespace
}  // namespace kelto::config
