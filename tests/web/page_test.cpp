#include "web/page.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <set>
#include <string>

#include "common/drop_facts.hpp"

namespace glimra::web {
namespace {

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

TEST(WebPage, ThePageIsCheckedOnEveryVisitAndNamesEveryOtherFile) {
  const Asset* page = FindAsset("/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->ContentType, "text/html; charset=utf-8");
  EXPECT_EQ(page->CacheControl, "no-cache");
  EXPECT_TRUE(page->Body.starts_with("<!doctype html>"));
  EXPECT_EQ(page->Body.find("{{"), std::string_view::npos);
  // No inline script or style: the policy would refuse them.
  EXPECT_EQ(page->Body.find("<script>"), std::string_view::npos);
  EXPECT_EQ(page->Body.find("<style"), std::string_view::npos);
  EXPECT_EQ(page->Body.find("style=\""), std::string_view::npos);
  EXPECT_EQ(page->Body.find("onclick="), std::string_view::npos);

  std::set<std::string_view> types;
  for (const Asset& asset : Assets()) {
    EXPECT_EQ(FindAsset(asset.Path), &asset);
    if (&asset == page) continue;
    // Relative to the page, so that it loads below a proxy's path too.
    // Built by append: g++ 12 at -O3 warns wrongly of overlap on a literal plus a temporary.
    std::string quoted = std::string("\"").append(asset.Path.substr(1)).append("\"");
    EXPECT_NE(page->Body.find(quoted), std::string_view::npos) << asset.Path;
    types.insert(asset.ContentType);
  }
  EXPECT_EQ(types, (std::set<std::string_view>{"text/javascript; charset=utf-8",
                                               "text/css; charset=utf-8", "image/svg+xml"}));
}

TEST(WebPage, FilesCarryTheDigestOfTheirContentsAndAreKeptForGood) {
  for (const Asset& asset : Assets()) {
    if (asset.Path == "/") continue;
    SCOPED_TRACE(std::string(asset.Path));
    EXPECT_EQ(asset.CacheControl, "public, max-age=31536000, immutable");
    // "/<name>.<first 16 hex digits of the SHA-256 of the body>.<extension>"
    std::size_t first_dot = asset.Path.find('.');
    std::size_t last_dot = asset.Path.rfind('.');
    ASSERT_NE(first_dot, last_dot);
    EXPECT_EQ(asset.Path.substr(first_dot + 1, last_dot - first_dot - 1),
              sha256Hex(asset.Body).substr(0, 16));
  }
}

TEST(WebPage, OnlyTheServedPathsAreFound) {
  for (std::string_view path : {"", "/index.html", "/app.js", "/style.css", "/icon.svg", "//"}) {
    EXPECT_EQ(FindAsset(path), nullptr) << path;
  }
}

// The page's script keeps its own copies of the drop's limits: they must be those of
// common/drop_facts.hpp, or the page would seal files the sender refuses, or refuse what it takes.
TEST(WebPage, TheScriptKeepsTheDropsLimits) {
  struct Copy {
    std::string_view File;  // The start of the served path, before the digest.
    std::string Line;
  };
  const Copy copies[] = {
      {"/drop.", "const kMaxFileSize = " + std::to_string(kMaxPlaintextSize) + ";\n"},
      {"/app.", "const kMaxNameLength = " + std::to_string(kMaxNameLength) + ";\n"},
  };
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.Line);
    const Asset* script = nullptr;
    for (const Asset& asset : Assets()) {
      if (asset.Path.starts_with(copy.File) && asset.Path.ends_with(".js")) script = &asset;
    }
    ASSERT_NE(script, nullptr);
    EXPECT_NE(script->Body.find(copy.Line), std::string_view::npos);
  }
}

}  // namespace
}  // namespace glimra::web
