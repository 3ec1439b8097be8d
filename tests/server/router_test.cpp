#include "server/router.hpp"

#include <gtest/gtest.h>

namespace glimra::server {
namespace {

TEST(Router, CleansDotSegmentsAndDoubledSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/upload", "/upload"},
      {"/download/", "/download/"},
      {"//upload", "/upload"},
      {"/a//b", "/a/b"},
      {"/./upload", "/upload"},
      {"/x/../upload", "/upload"},
      {"/../../upload", "/upload"},
      {"/download/./x/", "/download/x/"},
      {"/download/.", "/download/"},
      {"/download/x/..", "/download/"},
      {"/a/b/../../..", "/"},
      {"/download/%2E%2E/x", "/download/%2E%2E/x"},
      {"/download/a%2F%2Fb", "/download/a%2F%2Fb"},
  };
  for (const auto& [path, cleaned] : cases) EXPECT_EQ(cleanPath(path), cleaned) << path;
}

TEST(Router, MatchesRoutesAndRedirects) {
  struct Case {
    const char* Target;
    RouteKind Kind;
    const char* Detail;  // Location for redirects, item id for downloads.
  };
  const Case cases[] = {
      {"/upload", RouteKind::kUpload, ""},
      {"/upload?x=1", RouteKind::kUpload, ""},
      {"/upload/", RouteKind::kNotFound, ""},
      {"/upload/x", RouteKind::kNotFound, ""},
      {"/uploads", RouteKind::kNotFound, ""},
      {"/UPLOAD", RouteKind::kNotFound, ""},
      {"/", RouteKind::kPage, ""},
      {"/download/", RouteKind::kDownload, ""},
      {"/download/abc", RouteKind::kDownload, "abc"},
      {"/download/a/b", RouteKind::kDownload, "a/b"},
      {"/download/%2E%2E%2Fx", RouteKind::kDownload, "../x"},
      {"/download/abc?key=1", RouteKind::kDownload, "abc"},
      {"http://example.test/download/abc", RouteKind::kDownload, "abc"},
      {"/download", RouteKind::kRedirect, "/download/"},
      {"/download?a=b", RouteKind::kRedirect, "/download/?a=b"},
      {"//download/x", RouteKind::kRedirect, "/download/x"},
      {"/x/../upload?q", RouteKind::kRedirect, "/upload?q"},
      {"/download/./abc", RouteKind::kRedirect, "/download/abc"},
      // A backslash must not reach a browser as part of "//host".
      {"/\\evil.example/.", RouteKind::kRedirect, "/%5Cevil.example/"},
      {"//\\evil.example", RouteKind::kRedirect, "/%5Cevil.example"},
      {"*", RouteKind::kBadRequest, ""},
      {"download", RouteKind::kBadRequest, ""},
      {"/download/%zz", RouteKind::kBadRequest, ""},
      {"/download/%4", RouteKind::kBadRequest, ""},
  };
  for (const Case& test : cases) {
    Route route = matchRoute(test.Target);
    EXPECT_EQ(route.Kind, test.Kind) << test.Target;
    std::string detail = test.Kind == RouteKind::kRedirect   ? route.Location
                         : test.Kind == RouteKind::kDownload ? route.ItemId
                                                             : std::string(test.Detail);
    EXPECT_EQ(detail, test.Detail) << test.Target;
  }
}

TEST(Router, OnlyAGetOfAnItemIdTakes) {
  const std::string id = "/download/0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  EXPECT_TRUE(IsTakeRequest(matchRoute(id), "GET"));
  EXPECT_FALSE(IsTakeRequest(matchRoute("/download/0F8A1B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B"), "GET"));
  for (const char* method : {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    EXPECT_FALSE(IsTakeRequest(matchRoute(id), method)) << method;
    Response refused = respond(matchRoute(id), method);
    EXPECT_EQ(refused.Status, 405u) << method;
    EXPECT_EQ(refused.Body, "Method not allowed\n");
    EXPECT_EQ(refused.Allow, "GET");
  }
  EXPECT_EQ(respond(matchRoute("/download/x"), "HEAD").Status, 405u);
  EXPECT_EQ(respond(matchRoute("/upload"), "HEAD").Allow, "");
}

TEST(Router, OnlyAPostToUploadReadsABody) {
  Route upload = matchRoute("/upload");
  EXPECT_TRUE(IsUploadRequest(upload, "POST"));
  EXPECT_FALSE(IsUploadRequest(upload, "post"));
  EXPECT_FALSE(IsUploadRequest(upload, "GET"));
  EXPECT_FALSE(IsUploadRequest(matchRoute("/download/x"), "POST"));

  Response refused = respond(upload, "GET");
  EXPECT_EQ(refused.Status, 405u);
  EXPECT_EQ(refused.Body, "Method not allowed\n");
  Response missing = respond(matchRoute("/nowhere"), "GET");
  EXPECT_EQ(missing.Status, 404u);
  EXPECT_EQ(missing.Body, "404 page not found\n");
  Response no_item = respond(matchRoute("/download/x"), "GET");
  EXPECT_EQ(no_item.Status, 404u);
  EXPECT_EQ(no_item.Body, "File not found or already burnt\n");
}

TEST(Router, ServesThePageOnlyWhenItIsOn) {
  const web::Asset* page = web::FindAsset("/");
  ASSERT_NE(page, nullptr);
  for (const char* target : {"/", "/?from=mail", "http://host:8080/"}) {
    Route route = matchRoute(target);
    ASSERT_EQ(route.Kind, RouteKind::kPage) << target;
    EXPECT_EQ(route.Asset, page) << target;

    for (WebPage web : {WebPage::kOff, WebPage::kOn}) {
      for (const char* method : {"GET", "HEAD", "POST", "get"}) {
        Response response = respond(route, method, web);
        std::string_view name(method);
        SCOPED_TRACE(std::string(target) + " " + method + (web == WebPage::kOn ? " on" : " off"));
        if (web == WebPage::kOff) {
          EXPECT_EQ(response.Status, 404u);
          EXPECT_EQ(response.Body, "404 page not found\n");
          EXPECT_EQ(response.ContentType, "");
          EXPECT_EQ(response.ExtraHeaders, "");
        } else if (name == "GET" || name == "HEAD") {
          EXPECT_EQ(response.Status, 200u);
          EXPECT_EQ(response.Body, page->Body);
          EXPECT_EQ(response.ContentType, "text/html; charset=utf-8");
          EXPECT_EQ(response.CacheControl, "no-cache");
          EXPECT_EQ(response.ExtraHeaders, web::kPageHeaders);
        } else {
          EXPECT_EQ(response.Status, 405u);
          EXPECT_EQ(response.Allow, "GET, HEAD");
          EXPECT_EQ(response.ExtraHeaders, "");
        }
      }
    }
  }
  // Other paths near the page's are not it.
  for (const char* target : {"/index.html", "/app.js", "/style.css", "/%2F"}) {
    EXPECT_NE(matchRoute(target).Kind, RouteKind::kPage) << target;
  }
  // Without the setting's word the default is off: the page is not found.
  EXPECT_EQ(respond(matchRoute("/"), "GET").Status, 404u);
}

TEST(Router, StoreOutcomesBecomeRepliesAndLogLines) {
  struct Case {
    const char* Name;
    Response Reply;
    unsigned Status;  // 0: no reply, the connection is abandoned.
    const char* Body;
    const char* Log;
  };
  testing::internal::CaptureStderr();
  const Case cases[] = {
      {"stored", uploadStored("0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b", 7), 200,
       "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b",
       "Stored new item: 0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b (7 bytes)\n"},
      {"refused", uploadRefused(), 413, "File too large\n", "Upload rejected: too large\n"},
      {"unwritable", uploadFailed(Error::Io("open s/.upload-1: Not a directory")), 500,
       "Storage error\n", "Disk write error: open s/.upload-1: Not a directory\n"},
      {"no id", uploadFailed(Error::Internal("the random source failed")), 0, "",
       "http: abandoning upload: the random source failed\n"},
      {"taken already", takeFailed(Error::NotFound("stat")), 404,
       "File not found or already burnt\n", ""},
      {"unreadable", takeFailed(Error::Io("read x: Is a directory")), 500, "Read error\n",
       "Read error: read x: Is a directory\n"},
      {"no take name", takeFailed(Error::Internal("the random source failed")), 0, "",
       "http: abandoning download: the random source failed\n"},
  };
  std::string log = testing::internal::GetCapturedStderr();
  for (const Case& test : cases) {
    EXPECT_EQ(test.Reply.Abandon, test.Status == 0) << test.Name;
    if (test.Status != 0) {
      EXPECT_EQ(test.Reply.Status, test.Status) << test.Name;
    }
    EXPECT_EQ(test.Reply.Body, test.Body) << test.Name;
    if (*test.Log != '\0') {
      EXPECT_NE(log.find(test.Log), std::string::npos) << test.Name << log;
    }
  }
  EXPECT_TRUE(cases[1].Reply.CloseConnection);
  EXPECT_FALSE(cases[2].Reply.CloseConnection);
}

}  // namespace
}  // namespace glimra::server
