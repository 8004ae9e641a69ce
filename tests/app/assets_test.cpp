// The embedded pages: lookup by path, decompression, MIME types.
#include <gtest/gtest.h>

#include <regex>

#include "app/assets.h"
#include "core/states.h"

namespace kelto {
namespace {

// Checks that serve_asset finds the two embedded pages with or without a leading slash and with a
// query suffix (even one holding '/' and '?'), and refuses empty, unknown, differently cased and
// parent-relative paths. It then scans both pages for absolute src and href values and requires
// each to resolve to a non-empty asset whose MIME type agrees with mime_for. A last test pins that
// a state registry holds one value per type.
TEST(Assets, PagesAreFoundWithOrWithoutQueryAndSlash) {
    for (const char* path : {"index.html", "/index.html", "settings.html", "settings.html?tab=providers",
                             "settings.html?tab=a/b?c"}) {
        auto page = serve_asset(path);
        ASSERT_TRUE(page.has_value()) << path;
        EXPECT_EQ(page->mime, "text/html");
        EXPECT_NE(page->body.find("<!doctype html>"), std::string::npos) << path;
    }
    for (const char* path : {"", "/", "missing.html", "index.htm", "INDEX.HTML", "/assets/", "../index.html"})
        EXPECT_FALSE(serve_asset(path).has_value()) << path;
}

TEST(Assets, EveryPathThePagesReferenceIsEmbeddedWithItsType) {
    // Only values starting with '/' are captured, so relative links and full URLs are not part of
    // the scan.
    std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
    int refs = 0;
    for (const char* page : {"index.html", "settings.html"}) {
        std::string html = serve_asset(page)->body;
        for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
            std::string path = (*it)[1];
            auto asset = serve_asset(path);
            ASSERT_TRUE(asset.has_value()) << page << " references " << path;
            EXPECT_EQ(asset->mime, mime_for(path));
            EXPECT_FALSE(asset->body.empty());
            ++refs;
        }
    }
    // More than two references overall keeps the scan from passing by matching nothing.
    EXPECT_GT(refs, 2);
    // Pinned directly, so a wrong mapping cannot pass the loop just because serve_asset and
    // mime_for agree.
    EXPECT_EQ(mime_for("/assets/a.js"), "text/javascript");
    EXPECT_EQ(mime_for("/assets/a.css"), "text/css");
}

TEST(ManagedStates, OneRegistrationPerType) {
    StateRegistry states;
    states.manage(std::make_shared<int>(1));
    // The second manage of the same type throws and keeps the first value, as the get below shows;
    // a type never registered throws on get.
    EXPECT_THROW(states.manage(std::make_shared<int>(2)), std::logic_error);
    EXPECT_EQ(states.get<int>(), 1);
    EXPECT_THROW(states.get<long>(), std::logic_error);
}

}  // namespace
}  // namespace kelto
