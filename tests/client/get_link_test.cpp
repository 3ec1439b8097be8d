#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/drop_exchange.hpp"

namespace glimra::client {
namespace {

constexpr std::string_view kSavedTranscript =
    "Connecting to Dead Drop...\n[100.00]\n[100.00]\nDecrypting... Done.\n\n"
    "[SUCCESS] Saved as: downloaded_a.txt\n";

struct LinkCase {
  const char* Name;
  // The command line, given the drop, the link send printed and the daemon's URL.
  std::vector<std::string> (*Arguments)(const SentDrop& drop, const std::string& link,
                                        const std::string& host);
  int ExitStatus;
  std::string Stdout;  // Bars collapsed.
  std::string Stderr;  // Without the get usage that follows a rejected command line.
};

void PrintTo(const LinkCase& test, std::ostream* out) { *out << test.Name; }

class GetLink : public DropExchange, public testing::WithParamInterface<LinkCase> {};

// The link that send -link printed holds the daemon, the id and the key. One whose id or key is
// malformed, or that comes with -id, -key or -host, is refused before any request: the drop is
// still there afterwards.
TEST_P(GetLink, OpensTheDropOrIsRefusedBeforeAnyRequest) {
  const LinkCase& test = GetParam();
  auto [drop, link] = send("a.txt", "contents of a");
  ASSERT_TRUE(link.starts_with(daemon_.BaseUrl() + "/#")) << link;
  ProcessOutput got = glimra(test.Arguments(drop, link, daemon_.BaseUrl()));
  EXPECT_EQ(got.ExitStatus, test.ExitStatus);
  EXPECT_EQ(CollapseBars(got.Stdout), test.Stdout);
  if (test.ExitStatus == 2) {
    ProcessOutput usage = glimra({"get", "-h"});
    EXPECT_EQ(got.Stderr, test.Stderr + usage.Stderr);
  } else {
    EXPECT_EQ(got.Stderr, test.Stderr);
  }
  if (test.ExitStatus == 0) {
    EXPECT_EQ(ReadWholeFile(inRecipient("downloaded_a.txt")), "contents of a");
    EXPECT_FALSE(stillThere(drop));
  } else {
    EXPECT_EQ(DirectoryEntries(recipient_.path()), std::vector<std::string>{});
    EXPECT_TRUE(stillThere(drop));
  }
  // The key never reaches the daemon, not even in the fragment of a request's target.
  EXPECT_EQ(daemon_.Log().find(drop.Key), std::string::npos);
}

// The id with its first digit replaced by a capital, which no item id has.
std::string badId(const std::string& link, const std::string& id) {
  // Built by appending: g++ 12 at -O3 warns wrongly (-Wrestrict) on a replace in place.
  const std::size_t at = link.find(id);
  std::string bad = link.substr(0, at);
  bad.push_back('G');
  bad.append(link, at + 1);
  return bad;
}

INSTANTIATE_TEST_SUITE_P(
    Links, GetLink,
    testing::Values(
        LinkCase{"AsSendPrintedIt",
                 [](const SentDrop&, const std::string& link, const std::string&) {
                   return std::vector<std::string>{"get", "-link", link};
                 },
                 0, std::string(kSavedTranscript), ""},
        LinkCase{"WithBlanksAsPasted",
                 [](const SentDrop&, const std::string& link, const std::string&) {
                   return std::vector<std::string>{"get", "--link=  " + link + "\n"};
                 },
                 0, std::string(kSavedTranscript), ""},
        LinkCase{"BadId",
                 [](const SentDrop& drop, const std::string& link, const std::string&) {
                   return std::vector<std::string>{"get", "-link", badId(link, drop.Id)};
                 },
                 1, "Error: Invalid link: its drop id is malformed.\n", ""},
        LinkCase{"BadKey",
                 [](const SentDrop&, const std::string& link, const std::string&) {
                   // Without its closing "=".
                   return std::vector<std::string>{"get", "-link", link.substr(0, link.size() - 1)};
                 },
                 1, "Error: Invalid link: its key is malformed.\n", ""},
        LinkCase{"NoFragment",
                 [](const SentDrop&, const std::string&, const std::string& host) {
                   return std::vector<std::string>{"get", "-link", host + "/"};
                 },
                 1, "Error: Invalid link: it holds no drop id and key.\n", ""},
        LinkCase{"IdAndKeyWithoutTheServer",
                 [](const SentDrop&, const std::string& link, const std::string&) {
                   return std::vector<std::string>{"get", "-link", link.substr(link.find('#'))};
                 },
                 1, "Error: Invalid link: it does not start with http:// or https://.\n", ""},
        LinkCase{"WithAConflictingId",
                 [](const SentDrop& drop, const std::string& link, const std::string&) {
                   return std::vector<std::string>{"get", "-link", link, "-id", drop.Id};
                 },
                 2, "", "flags -link and -id cannot be used together\n"},
        LinkCase{"WithAConflictingKey",
                 [](const SentDrop& drop, const std::string& link, const std::string&) {
                   return std::vector<std::string>{"get", "-key", drop.Key, "-link", link};
                 },
                 2, "", "flags -link and -key cannot be used together\n"},
        LinkCase{"WithAConflictingHost",
                 [](const SentDrop&, const std::string& link, const std::string& host) {
                   return std::vector<std::string>{"get", "-link", link, "-host", host};
                 },
                 2, "", "flags -link and -host cannot be used together\n"}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.Name; });

class GetLinkFromInput : public DropExchange {};

// "-link -" reads the link from standard input, so that the key stays out of the process list.
TEST_F(GetLinkFromInput, LinkDashIsReadFromStandardInput) {
  auto [drop, link] = send("a.txt", "abc");
  ProcessOutput got = RunGlimraInShell("printf '%s\\r\\n' '" + link + "' |", {"get", "-link", "-"},
                                       recipient_.path());
  ASSERT_EQ(got.ExitStatus, 0) << got.Stdout;
  EXPECT_EQ(ReadWholeFile(inRecipient("downloaded_a.txt")), "abc");
}

}  // namespace
}  // namespace glimra::client
