/*
 * Checks the way from a request target to a reply, without a network or a store. matchRoute cleans
 * the path and sorts the target into a kind of route; the Is...Request functions pick out the
 * uploads, takes and deletes, and respond answers the other requests by status, body and headers.
 * Further tests cover the upload terms with the expiry worked out from them, the page and its
 * limits, and the functions that turn a store's result into a reply and a log line. Most tests are
 * tables, so a new case is usually one more row.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include "store/redis_url.hpp"

namespace glimra::server {
namespace {

// The cleaning works on the path as sent, before percent decoding, so %2E%2E and %2F stay ordinary
// text. A ".." at the root has nowhere to go and is dropped, and a path that ends in a dot segment
// keeps its final slash: "/download/x/.." becomes "/download/".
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
  // The query plays no part in choosing the route and is not part of an item id, but a redirect
  // carries it along. The item id is decoded after matching, so it may hold slashes and dots, as
  // "../x" does; it must pass the check of its form before anything uses it as a file name.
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
    // Only redirects and downloads carry a detail. For the other kinds the expected text is
    // compared with itself, so those rows test the kind alone.
    std::string detail = test.Kind == RouteKind::kRedirect   ? route.Location
                         : test.Kind == RouteKind::kDownload ? route.ItemId
                                                             : std::string(test.Detail);
    EXPECT_EQ(detail, test.Detail) << test.Target;
  }
}

// Taking and deleting destroy the item, so both need the exact method and an id of the accepted
// form, which has lower case digits only.
TEST(Router, OnlyAGetOfAnItemIdTakesAndOnlyADeleteOfOneDeletes) {
  const std::string id = "/download/0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";
  EXPECT_TRUE(IsTakeRequest(matchRoute(id), "GET"));
  EXPECT_TRUE(IsDeleteRequest(matchRoute(id), "DELETE"));
  EXPECT_FALSE(IsTakeRequest(matchRoute("/download/0F8A1B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B"), "GET"));
  EXPECT_FALSE(
      IsDeleteRequest(matchRoute("/download/0F8A1B2C-3D4E-4F50-8A6B-7C8D9E0F1A2B"), "DELETE"));
  // Method names are case sensitive in HTTP, so "get" and "delete" are unknown methods here, not
  // other spellings of the real ones.
  for (const char* method : {"HEAD", "POST", "PUT", "OPTIONS", "get", "delete"}) {
    EXPECT_FALSE(IsTakeRequest(matchRoute(id), method)) << method;
    EXPECT_FALSE(IsDeleteRequest(matchRoute(id), method)) << method;
    Response refused = respond(matchRoute(id), method);
    EXPECT_EQ(refused.Status, 405u) << method;
    EXPECT_EQ(refused.Body, "Method not allowed\n");
    EXPECT_EQ(refused.Allow, "GET, DELETE");
  }
  // The method is looked at before the id: HEAD gives 405 even for an id of the wrong form, while
  // DELETE, a method the route knows, gets as far as the 404.
  EXPECT_EQ(respond(matchRoute("/download/x"), "HEAD").Status, 405u);
  EXPECT_EQ(respond(matchRoute("/download/x"), "DELETE").Status, 404u);
  EXPECT_EQ(respond(matchRoute("/upload"), "HEAD").Allow, "POST");
}

TEST(Router, ReadsUploadTermsOrSaysWhatIsWrong) {
  const std::string verifier(44, 'A');  // 44 characters, but 33 bytes: no verifier.
  // 44 characters of base64 stand for 33 bytes, and the one "=" takes off a byte, which leaves the
  // 32 a verifier must have.
  const std::string good = std::string(43, 'A') + "=";
  struct Case {
    std::optional<std::string_view> Verifier;
    std::optional<std::string_view> ExpireAfter;
    bool Accepted;
    std::optional<std::chrono::nanoseconds> Lifetime;
  };
  // A header that is absent and one that is empty are different things: no value means the sender
  // did not ask, which is accepted, while "" is a malformed value and is refused. A day has no
  // unit of its own, so "1d" fails where "90m" and "1.5s" work.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, std::nullopt},
      {good, std::nullopt, true, std::nullopt},
      {std::nullopt, "90m", true, std::chrono::minutes(90)},
      {good, "1.5s", true, std::chrono::milliseconds(1500)},
      {verifier, std::nullopt, false, std::nullopt},
      {"", std::nullopt, false, std::nullopt},
      {std::nullopt, "", false, std::nullopt},
      {std::nullopt, "0", false, std::nullopt},
      {std::nullopt, "-1h", false, std::nullopt},
      {std::nullopt, "1d", false, std::nullopt},
  };
  for (const Case& test : cases) {
    Result<UploadTerms> terms = ReadUploadTerms(test.Verifier, test.ExpireAfter);
    ASSERT_EQ(terms.ok(), test.Accepted)
        << test.Verifier.value_or("-") << " " << test.ExpireAfter.value_or("-");
    // Refused terms hold an error and no value, so the checks below must not be reached for them.
    if (!terms.ok()) {
      EXPECT_EQ(terms.error().Kind, ErrorKind::kInvalidInput);
      continue;
    }
    // The verifier is kept decoded: 32 bytes, not the 44 characters that were sent.
    EXPECT_EQ(terms.value().Verifier.size(), test.Verifier ? 32u : 0u);
    EXPECT_EQ(terms.value().Lifetime, test.Lifetime);
  }
}

TEST(Router, KeepsTheShorterOfTheLifeAskedAndTheRetention) {
  using std::chrono::system_clock;
  // The extra 700 ms make the cut to whole seconds visible: two seconds from now is 1797391202.7,
  // and the expected expiry is 1797391202.
  const auto now = system_clock::from_time_t(1797391200) + std::chrono::milliseconds(700);
  const auto retention = std::chrono::hours(24);
  struct Case {
    std::optional<std::chrono::nanoseconds> Asked;
    bool KeptWithTheItem;
    system_clock::time_point Latest;
  };
  // A life equal to the retention counts as not shorter, so nothing is kept with the item. In the
  // last row, adding the longest duration to the present time would overflow a clock that counts
  // 64-bit nanoseconds, so the two durations have to be compared before any sum is made.
  const Case cases[] = {
      // The retention alone: nothing is kept with the item, and the time shown is the retention's.
      {std::nullopt, false, now + retention},
      {std::chrono::hours(24), false, now + retention},
      {std::chrono::hours(48), false, now + retention},
      // Shorter: kept with the item, cut to the whole second so the time shown is the time it dies.
      {std::chrono::seconds(2), true, system_clock::from_time_t(1797391202)},
      {std::chrono::minutes(90), true, system_clock::from_time_t(1797391200 + 5400)},
      // Far beyond any clock: still the retention, without overflow.
      {std::chrono::nanoseconds::max(), false, now + retention},
  };
  for (const Case& test : cases) {
    UploadTerms asked;
    asked.Verifier = "v";
    asked.Lifetime = test.Asked;
    Expiry expiry = ExpiryOf(asked, retention, now);
    // The verifier must come through unchanged, whichever of the two lifetimes wins.
    EXPECT_EQ(expiry.Terms.Verifier, "v");
    EXPECT_EQ(expiry.Terms.Expires.has_value(), test.KeptWithTheItem);
    EXPECT_EQ(expiry.Latest, test.Latest);
    if (expiry.Terms.Expires) {
      // The time kept with the item and the time shown to the sender must agree, or the sender
      // would be told a wrong expiry.
      EXPECT_EQ(*expiry.Terms.Expires, expiry.Latest);
    }
  }
}

// A request that is not an upload goes to respond instead, which picks 405 for a known path with
// the wrong method and 404 for an unknown one.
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
  // "x" does not have the form of an item id, so it can be answered without the store, with the
  // same text as an item that is already gone.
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
    // Compares pointers: the route must refer to the very asset that FindAsset returns, not to an
    // equal copy.
    EXPECT_EQ(route.Asset, page) << target;

    for (WebPage web : {WebPage::kOff, WebPage::kOn}) {
      for (const char* method : {"GET", "HEAD", "POST", "get"}) {
        Response response = respond(route, method, web);
        std::string_view name(method);
        SCOPED_TRACE(std::string(target) + " " + method + (web == WebPage::kOn ? " on" : " off"));
        // With the page off, even a method that would give 405 gets the plain 404, so the reply
        // does not tell that the path has a meaning.
        if (web == WebPage::kOff) {
          EXPECT_EQ(response.Status, 404u);
          EXPECT_EQ(response.Body, "404 page not found\n");
          EXPECT_EQ(response.ContentType, "");
          EXPECT_EQ(response.ExtraHeaders, "");
        } else if (name == "GET" || name == "HEAD") {
          EXPECT_EQ(response.Status, 200u);
          // HEAD gets the same body as GET at this level. HTTP sends no body in answer to HEAD, so
          // leaving it out is up to whoever writes the reply.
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
    // The encoded slash in "/%2F" is not a separator that cleaning could fold away, so that target
    // does not turn into "/".
    EXPECT_NE(matchRoute(target).Kind, RouteKind::kPage) << target;
  }
  // Without the setting's word the default is off: the page is not found.
  EXPECT_EQ(respond(matchRoute("/"), "GET").Status, 404u);
}

TEST(Router, PageLimitsFollowTheSettings) {
  struct Case {
    const char* Name;
    std::int64_t MaxFileSize;
    std::chrono::nanoseconds Retention;
    const char* StoragePath;
    const char* Store;
    const char* Json;
  };
  using namespace std::chrono_literals;
  // Retention is given in whole seconds, rounded up: 1500 ms becomes 2. A negative size is shown
  // as 0. The last two rows both have an empty storage path, but only the one without a Redis
  // store gets null, since there nothing removes old items.
  const Case cases[] = {
      {"defaults", 18643468, 24h, "uploads", "",
       "{\"max_file_size\":18643468,\"retention_seconds\":86400}\n"},
      {"small cap, short retention", 1000, 90s, "uploads", "",
       "{\"max_file_size\":1000,\"retention_seconds\":90}\n"},
      // A cap of 0 or less refuses every upload that is not empty, as 413 replies say.
      {"no uploads", -5, 1h, "uploads", "", "{\"max_file_size\":0,\"retention_seconds\":3600}\n"},
      // Part of a second counts as a whole one: no item is kept past the retention shown.
      {"fraction", 7, 1500ms, "uploads", "", "{\"max_file_size\":7,\"retention_seconds\":2}\n"},
      {"redis", 7, 2h, "", "redis://127.0.0.1:6379/0",
       "{\"max_file_size\":7,\"retention_seconds\":7200}\n"},
      // The working directory is never swept: items stay until taken.
      {"never swept", 7, 2h, "", "", "{\"max_file_size\":7,\"retention_seconds\":null}\n"},
  };
  for (const Case& test : cases) {
    Config config;
    config.MaxFileSize = test.MaxFileSize;
    config.Retention = test.Retention;
    config.StoragePath = test.StoragePath;
    // An empty text leaves the store setting at its default. The addresses in the table are well
    // formed, so value() can be called without asking ok() first.
    if (*test.Store != '\0') config.Store = store::ParseRedisUrl(test.Store).value();
    EXPECT_EQ(LimitsJson(PageLimitsOf(config)), test.Json) << test.Name;
  }
}

TEST(Router, ServesTheLimitsOnlyWithThePage) {
  // Values unlike those of the default settings, so the JSON can only match if respond uses the
  // limits passed to it.
  PageLimits limits{.MaxFileSize = 1234, .RetentionSeconds = 60};
  const std::string json = "{\"max_file_size\":1234,\"retention_seconds\":60}\n";
  for (const char* target :
       {"/limits.json", "/limits.json?now=1", "http://host:8080/limits.json"}) {
    Route route = matchRoute(target);
    ASSERT_EQ(route.Kind, RouteKind::kLimits) << target;
    for (WebPage web : {WebPage::kOff, WebPage::kOn}) {
      for (const char* method : {"GET", "HEAD", "POST", "DELETE"}) {
        Response response = respond(route, method, web, limits);
        std::string_view name(method);
        SCOPED_TRACE(std::string(target) + " " + method + (web == WebPage::kOn ? " on" : " off"));
        // The limits follow the page's switch: when it is off they are not found, for any of the
        // methods and in the same words as an unknown path.
        if (web == WebPage::kOff) {
          EXPECT_EQ(response.Status, 404u);
          EXPECT_EQ(response.Body, "404 page not found\n");
          EXPECT_EQ(response.ContentType, "");
          EXPECT_EQ(response.ExtraHeaders, "");
        } else if (name == "GET" || name == "HEAD") {
          EXPECT_EQ(response.Status, 200u);
          EXPECT_EQ(response.Body, json);
          EXPECT_EQ(response.ContentType, "application/json");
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
  for (const char* target : {"/limits", "/limits.json/", "/Limits.json", "/download/limits.json"}) {
    // Near misses: the match is exact, including case and the missing final slash, and the same
    // name below /download/ is an item id.
    EXPECT_NE(matchRoute(target).Kind, RouteKind::kLimits) << target;
  }
  // A path that needed cleaning is answered with a redirect, even where the cleaned path is one
  // the router knows.
  EXPECT_EQ(matchRoute("/a/../limits.json").Location, "/limits.json");
}

TEST(Router, StoreOutcomesBecomeRepliesAndLogLines) {
  struct Case {
    const char* Name;
    Response Reply;
    unsigned Status;  // 0: no reply, the connection is abandoned.
    const char* Body;
    const char* Log;
  };
  // Must come before the table: the reply functions write their log lines while the rows are being
  // built, and a capture begun later would miss them.
  testing::internal::CaptureStderr();
  // The log is searched as a whole, so the refused take with the right key has its own id,
  // beginning with 1f; with the id of the row before it, that row's line would satisfy both. The
  // refused delete has an id beginning with 2f. Status 0 stands for a failure inside the server
  // for which no reply is sent.
  const Case cases[] = {
      {"stored",
       uploadStored("0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b", 7,
                    std::chrono::system_clock::from_time_t(1797391200)),
       200, "0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b",
       "Stored new item: 0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b (7 bytes)\n"},
      {"refused", uploadRefused(100), 413, "File too large\n", "Upload rejected: too large\n"},
      {"unwritable", uploadFailed(Error::Io("open s/.upload-1: Not a directory")), 500,
       "Storage error\n", "Disk write error: open s/.upload-1: Not a directory\n"},
      {"no id", uploadFailed(Error::Internal("the random source failed")), 0, "",
       "http: abandoning upload: the random source failed\n"},
      {"taken already", takeFailed("0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b", Error::NotFound("stat")),
       404, "File not found or already burnt\n", ""},
      {"unreadable", takeFailed("0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b",
                                Error::Io("read x: Is a directory")),
       500, "Read error\n", "Read error: read x: Is a directory\n"},
      {"no take name", takeFailed("0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b",
                                  Error::Internal("the random source failed")),
       0, "", "http: abandoning download: the random source failed\n"},
      {"wrong token", takeFailed("0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b",
                                 Error::Forbidden("the token does not match")),
       403, "Forbidden: the token does not match this item\n",
       "Take refused, the token does not match: 0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b\n"},
      {"right key, wrong token", takeFailed("1f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b",
                                            Error::ForbiddenHalfMatch("the token does not match")),
       403, "Forbidden: the token does not match this item\n",
       "Take refused, the token does not match: 1f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b\n"},
      {"deleted", deleteReply("0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b", Result<void>()), 204, "",
       "Item deleted by its sender: 0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b\n"},
      {"not deleted", deleteReply("0f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b",
                                  Error::Forbidden("no verifier")),
       403, "Forbidden: the token does not match this item\n", ""},
      {"right key, wrong token deletes nothing",
       deleteReply("2f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b",
                   Error::ForbiddenHalfMatch("the token does not match")),
       403, "Forbidden: the token does not match this item\n",
       "Delete refused, the item has no verifier or the token does not match: "
       "2f8a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b\n"},
      {"bad terms", termsRefused(Error::InvalidInput("X-Glimra-Expire-After must be a duration")),
       400, "X-Glimra-Expire-After must be a duration\n",
       "Upload rejected: X-Glimra-Expire-After must be a duration\n"},
  };
  // Ends the capture and hands over what all rows wrote; messages on stderr after this are shown
  // as usual.
  std::string log = testing::internal::GetCapturedStderr();
  for (const Case& test : cases) {
    EXPECT_EQ(test.Reply.Abandon, test.Status == 0) << test.Name;
    // An abandoned connection sends no status, so the number in such a reply has no meaning and is
    // not compared.
    if (test.Status != 0) {
      EXPECT_EQ(test.Reply.Status, test.Status) << test.Name;
    }
    EXPECT_EQ(test.Reply.Body, test.Body) << test.Name;
    // An empty Log makes no demand on the log; it does not check that the row stayed silent.
    if (*test.Log != '\0') {
      EXPECT_NE(log.find(test.Log), std::string::npos) << test.Name << log;
    }
  }
  // The indexes follow the order of the table: 0 is the stored item, 1 the one too large, 2 the
  // failed write. A row put in before them would shift these checks. Only the refusal for size
  // closes the connection.
  EXPECT_TRUE(cases[1].Reply.CloseConnection);
  EXPECT_FALSE(cases[2].Reply.CloseConnection);
  // The same moment as in the first row: 1797391200 seconds after 1970, written in UTC. The value
  // brings its own line end, as ExtraHeaders needs.
  EXPECT_EQ(cases[0].Reply.ExtraHeaders, "X-Glimra-Expires: 2026-12-16T03:20:00Z\r\n");
  EXPECT_EQ(cases[1].Reply.ExtraHeaders, "X-Glimra-Max-Size: 100\r\n");
}

// Replies to takes and deletes decided before the store is asked: every one says that no copy may
// be kept, as every reply to a take does.
TEST(Router, LockedAndUnreadableClaimsAreRefusedBeforeTheStore) {
  struct Case {
    const char* Name;
    Response Reply;
    unsigned Status;
    const char* Body;
    const char* RetryAfter;
  };
  // The wait appears twice, in the body for people and in Retry-After for programs, and both must
  // give the same number of seconds. An unreadable claim has no wait, since trying again later
  // would not help.
  const Case cases[] = {
      {"locked", guessesLocked(std::chrono::seconds(5)), 429, "Too many tries: wait 5 s\n", "5"},
      {"locked for a minute", guessesLocked(std::chrono::seconds(60)), 429,
       "Too many tries: wait 60 s\n", "60"},
      {"unreadable", proofRefused(Error::InvalidInput("X-Glimra-Key-Token must be 44 characters")),
       400, "X-Glimra-Key-Token must be 44 characters\n", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Name);
    EXPECT_EQ(test.Reply.Status, test.Status);
    EXPECT_EQ(test.Reply.Body, test.Body);
    EXPECT_EQ(test.Reply.RetryAfter, test.RetryAfter);
    EXPECT_EQ(test.Reply.ExtraHeaders, "");
    // Refusals made before the store is reached have to carry this caching value too, or they
    // would differ from the other replies to a take.
    EXPECT_EQ(test.Reply.CacheControl, kTakeCaching);
    EXPECT_FALSE(test.Reply.Abandon);
  }
}

}  // namespace
}  // namespace glimra::server
