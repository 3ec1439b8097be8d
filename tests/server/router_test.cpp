#include "server/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_support/temp_dir.hpp"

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
      {"/", RouteKind::kNotFound, ""},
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

TEST(Router, OnlyAPostToUploadReadsABody) {
  Route upload = matchRoute("/upload");
  EXPECT_TRUE(IsUploadRequest(upload, "POST"));
  EXPECT_FALSE(IsUploadRequest(upload, "post"));
  EXPECT_FALSE(IsUploadRequest(upload, "GET"));
  EXPECT_FALSE(IsUploadRequest(matchRoute("/download/x"), "POST"));

  TempDir directory;
  ItemStore store(directory.path());
  Response refused = respond(upload, store);
  EXPECT_EQ(refused.Status, 405u);
  EXPECT_EQ(refused.Body, "Method not allowed\n");
  Response missing = respond(matchRoute("/nowhere"), store);
  EXPECT_EQ(missing.Status, 404u);
  EXPECT_EQ(missing.Body, "404 page not found\n");
}

TEST(Router, UploadRepliesWithIdOrRefusal) {
  TempDir directory;
  ItemStore store(directory.path());
  Response stored = handleUpload(store, std::string("payload"));
  ASSERT_EQ(stored.Status, 200u);
  ASSERT_TRUE(IsItemId(stored.Body));

  Response refused = handleUpload(store, Error::TooLarge("over the cap"));
  EXPECT_EQ(refused.Status, 413u);
  EXPECT_EQ(refused.Body, "File too large\n");
  EXPECT_TRUE(refused.CloseConnection);

  Response taken = handleDownload(store, stored.Body);
  EXPECT_EQ(taken.Status, 200u);
  EXPECT_EQ(taken.Body, "payload");
  EXPECT_EQ(handleDownload(store, stored.Body).Status, 404u);
}

TEST(Router, UploadIntoUnwritableStorageIsAStorageError) {
  TempDir directory;
  std::string file = directory.path() + "/not-a-directory";
  std::ofstream(file) << "x";
  ItemStore store(file);
  Response response = handleUpload(store, std::string("payload"));
  EXPECT_EQ(response.Status, 500u);
  EXPECT_EQ(response.Body, "Storage error\n");
}

}  // namespace
}  // namespace glimra::server
