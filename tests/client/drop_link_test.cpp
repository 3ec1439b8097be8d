/*
 * Exercises the client's link and file name checks by direct calls, with no server or child
 * process. One table feeds hand-written links to ParseDropLink and expects either the host, id and
 * key or an exact refusal text. A second test builds links with DropLinkUrl and parses them back,
 * so the two functions have to agree on the format. A last table does the same for
 * ChosenNameProblem, where no value means the name is accepted. The link tests share one id and
 * one key, and the refused links are mostly small alterations of these.
 */
#include "client/drop_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client/drop_name.hpp"
#include "client/send.hpp"
#include "crypto/envelope.hpp"

namespace glimra::client {
namespace {

// ParseDropLink accepts the id only in lower case. The capitals case below spells its id out by
// hand, so a change here does not carry over to it.
const std::string kId = "0b3c1f9e-6a57-4d43-9a3e-5a0ad3c2f001";
// A drop key's text, with "-", "_" and the closing "=" that a link must carry through.
const std::string kKey =
    crypto::EncodeKeyText(std::string("\xfb\xff\xbf", 3) + std::string(29, 'k'));

struct LinkCase {
  const char* Name;
  std::string Link;
  std::string Host;     // Expected when Problem is empty.
  std::string Problem;  // The reason the link is refused.
};

TEST(ParseDropLink, ReadsTheLinksOfSendAndThePageAndRefusesOthers) {
  // Guards the choice of key bytes: fb ff bf splits into the six-bit values 62, 63, 62, 63, which
  // the URL-safe alphabet writes as "-_-_". Without such characters the cases about the alphabet
  // would prove nothing.
  ASSERT_NE(kKey.find_first_of("-_"), std::string::npos) << kKey;
  const std::string fragment = "#id=" + kId + "&key=" + kKey;
  // The 32 key bytes encode to 44 characters, the last being "=", so substr(0, 43) removes just
  // the padding. In the standard alphabet case "+" replaces a leading "-" of the same value, so
  // only the alphabet differs. "AAAAAAAAAA==" decodes cleanly, but to 7 bytes. The trailing
  // "&id=zz" shows that the first id counts and a later one is ignored.
  const LinkCase cases[] = {
      {"send's form", "http://127.0.0.1:8080/" + fragment, "http://127.0.0.1:8080", ""},
      {"page under a path", "https://drop.example/glimra/" + fragment,
       "https://drop.example/glimra", ""},
      {"no slash before the fragment", "http://h:8080" + fragment, "http://h:8080", ""},
      {"scheme in capitals", "HTTPS://Drop.Example/" + fragment, "HTTPS://Drop.Example", ""},
      {"blanks around a pasted link", "  http://h/" + fragment + "\r\n", "http://h", ""},
      {"query left out", "http://h/a/?utm=x" + fragment, "http://h/a", ""},
      {"fields in another order", "http://h/#key=" + kKey + "&id=" + kId, "http://h", ""},
      {"other fields and empty ones", "http://h/#&x=1&id=" + kId + "&&key=" + kKey + "&id=zz",
       "http://h", ""},
      {"padding written as %3D", "http://h/#id=" + kId + "&key=" + kKey.substr(0, 43) + "%3D",
       "http://h", ""},
      {"IPv6 host", "http://[::1]:9000/" + fragment, "http://[::1]:9000", ""},
      // Refused before anything is fetched.
      {"no scheme", "h:8080/" + fragment, "", "it does not start with http:// or https://"},
      {"another scheme", "ftp://h/" + fragment, "", "it does not start with http:// or https://"},
      {"id and key alone", fragment.substr(1), "", "it does not start with http:// or https://"},
      {"no server", "http:///" + fragment, "", "it names no server"},
      {"no fragment", "http://h/", "", "it holds no drop id and key"},
      {"empty fragment", "http://h/#", "", "it holds no drop id and key"},
      {"no key", "http://h/#id=" + kId, "", "it holds no drop id and key"},
      {"no id", "http://h/#key=" + kKey, "", "it holds no drop id and key"},
      {"id in capitals", "http://h/#id=0B3C1F9E-6A57-4D43-9A3E-5A0AD3C2F001&key=" + kKey, "",
       "its drop id is malformed"},
      {"id cut short", "http://h/#id=" + kId.substr(1) + "&key=" + kKey, "",
       "its drop id is malformed"},
      {"empty id", "http://h/#id=&key=" + kKey, "", "its drop id is malformed"},
      {"key without its padding", "http://h/#id=" + kId + "&key=" + kKey.substr(0, 43), "",
       "its key is malformed"},
      {"key in the standard alphabet", "http://h/#id=" + kId + "&key=+" + kKey.substr(1), "",
       "its key is malformed"},
      {"key of seven bytes", "http://h/#id=" + kId + "&key=AAAAAAAAAA==", "",
       "its key is malformed"},
  };
  for (const LinkCase& test : cases) {
    SCOPED_TRACE(test.Name);
    Result<DropLinkParts> parts = ParseDropLink(test.Link);
    // An empty Problem marks a link that must parse. The others stop at the continue, since a
    // refused result has no value to compare.
    if (!test.Problem.empty()) {
      ASSERT_FALSE(parts.ok());
      EXPECT_EQ(parts.error().Kind, ErrorKind::kInvalidInput);
      EXPECT_EQ(parts.error().Message, test.Problem);
      continue;
    }
    ASSERT_TRUE(parts.ok()) << parts.error().Message;
    EXPECT_EQ(parts.value().Host, test.Host);
    EXPECT_EQ(parts.value().Id, kId);
    EXPECT_EQ(parts.value().KeyText, kKey);
    // The fragment carries the key, so no part of it may remain in the host.
    EXPECT_EQ(parts.value().Host.find('#'), std::string::npos);
  }
}

// What DropLinkUrl makes of a host, ParseDropLink gives back (trailing slashes aside, which the
// client drops from every host).
TEST(ParseDropLink, UndoesDropLinkUrl) {
  for (std::string host : {"http://127.0.0.1:8080", "https://drop.example/base", "http://h/"}) {
    SCOPED_TRACE(host);
    Result<DropLinkParts> parts = ParseDropLink(DropLinkUrl(host, kId, kKey));
    ASSERT_TRUE(parts.ok()) << parts.error().Message;
    while (host.ends_with('/')) host.pop_back();
    EXPECT_EQ(parts.value().Host, host);
    EXPECT_EQ(parts.value().Id, kId);
    EXPECT_EQ(parts.value().KeyText, kKey);
  }
}

TEST(ChosenNameProblem, RefusesWhatTheReceiverWouldCutChangeOrNotSave) {
  // The expected text below spells out 244 and 245, so changing the limit means changing that text
  // too.
  const std::string longest(static_cast<std::size_t>(kMaxChosenNameLength), 'n');
  struct NameCase {
    std::string Name;
    std::string Problem;  // Empty when the name can be chosen.
  };
  // Lengths count bytes, not characters. The NUL case passes its length of 3, because a plain
  // literal would end at the NUL and become the acceptable name "a". The bytes c0 af are an
  // overlong form of "/", refused as invalid UTF-8 and not as a slash.
  const NameCase cases[] = {
      {"stdin.txt", ""},
      {"notes", ""},
      {".hidden", ""},
      {"r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\x84.pdf", ""},
      {longest, ""},
      {"", "it is empty"},
      {"a/b.txt", "it holds a \"/\", and the receiver keeps only what follows the last one"},
      {"dir/", "it holds a \"/\", and the receiver keeps only what follows the last one"},
      {std::string("a\0b", 3), "it holds a NUL byte"},
      {"caf\xe9.txt", "it is not valid UTF-8"},
      {"\xc0\xaf", "it is not valid UTF-8"},
      {longest + "n", "it is 245 bytes long; a receiver saves names of up to 244 bytes"},
  };
  for (const NameCase& test : cases) {
    SCOPED_TRACE(test.Name);
    std::optional<std::string> problem = ChosenNameProblem(test.Name);
    // An accepted name yields no value, which is turned into the empty string to match the table.
    EXPECT_EQ(problem.value_or(""), test.Problem);
  }
}

}  // namespace
}  // namespace glimra::client
