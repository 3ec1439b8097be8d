#include "client/payload_reader.hpp"
#include "client/payload_writer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace glimra::client {
namespace {

struct EscapeCase {
  std::string Name;
  std::string Escaped;
};

TEST(PayloadJson, EscapesTheNameExactly) {
  const EscapeCase cases[] = {
      {"a.txt", "a.txt"},
      {"dir/with space", "dir/with space"},
      {R"(say "hi"\now)", R"(say \"hi\"\\now)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0\x01\x1b\x1f", 4), R"(\u0000\u0001\u001b\u001f)"},
      {"<a>&b", R"(\u003ca\u003e\u0026b)"},
      // DEL and everything above the controls pass through.
      {"\x7f~", "\x7f~"},
      // Valid multi-byte UTF-8 passes through, but for the line and paragraph separators.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      // Each byte that is not part of valid UTF-8 becomes one replacement escape.
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\x80", R"(\ufffd)"},
      {"\xc3", R"(\ufffd)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // Overlong "/".
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // Overlong "/" in three bytes.
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // A surrogate.
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // Above U+10FFFF.
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},            // Cut short.
      {"\xc3<", R"(\ufffd\u003c)"},
  };
  for (const EscapeCase& test : cases) {
    SCOPED_TRACE(testing::PrintToString(test.Name));
    EXPECT_EQ(WritePayloadJson({test.Name, ""}),
              R"({"filename":")" + test.Escaped + R"(","data":""})");
  }
}

TEST(PayloadJson, WritesCompactJsonWithStandardBase64Data) {
  EXPECT_EQ(WritePayloadJson({"a.txt", "abc"}), R"({"filename":"a.txt","data":"YWJj"})");
  EXPECT_EQ(WritePayloadJson({"a.txt", "abc"}).size(), 34U);
  EXPECT_EQ(WritePayloadJson({"", ""}), R"({"filename":"","data":""})");
  EXPECT_EQ(WritePayloadJson({"x", "\xfb\xff"}), R"({"filename":"x","data":"+/8="})");
}

// Collects the data a PayloadReader hands on.
class CollectedData final : public PayloadDataSink {
 public:
  Result<void> Restart() override {
    Bytes.clear();
    return {};
  }
  Result<void> Write(std::string_view bytes) override {
    Bytes.append(bytes);
    return {};
  }
  std::string Bytes;
};

// Reads `json` with a PayloadReader fed one byte at a time, the hardest split for the parser.
Result<SecurePayload> readByteByByte(std::string_view json) {
  CollectedData data;
  PayloadReader reader(data);
  for (char character : json) {
    if (Result<void> fed = reader.Feed(std::string_view(&character, 1)); !fed.ok()) {
      return fed.error();
    }
  }
  Result<std::string> filename = reader.Finish();
  if (!filename.ok()) return filename.error();
  return SecurePayload{filename.value(), data.Bytes};
}

struct ReadCase {
  std::string Json;
  std::optional<SecurePayload> Payload;  // Nothing when the JSON must not decode.
};

TEST(PayloadJson, ReadsByTheMatchingRules) {
  const auto payload = [](std::string filename, std::string data) {
    return std::optional<SecurePayload>(SecurePayload{std::move(filename), std::move(data)});
  };
  const std::optional<SecurePayload> kFails;
  const ReadCase cases[] = {
      {R"({"filename":"a.txt","data":"YWJj"})", payload("a.txt", "abc")},
      {R"( { "data" : "YWJj" , "filename" : "a.txt" } )", payload("a.txt", "abc")},
      // Keys match without regard to letter case.
      {R"({"FileName":"a","DATA":"YWJj"})", payload("a", "abc")},
      {R"({"FILENAME":"a","Data":"YQ=="})", payload("a", "a")},
      // Other keys are ignored, whatever their values, also the fields' names nested deeper.
      {R"({"size":3,"filename":"a","x":[1,{"data":5}],"y":{"filename":"inner"},"z":null})",
       payload("a", "")},
      {R"({"filenames":"x","dat":"YQ==","data ":"!","f\u0069lename":"escaped key"})",
       payload("escaped key", "")},
      {"{\"F\xc4\xb0LENAME\":\"dotted capital I\"}", payload("", "")},
      // Of repeated keys, however written, the last counts.
      {R"({"filename":"a","FILENAME":"b","filename":"c"})", payload("c", "")},
      {R"({"filename":"a","FILENAME":"b","filename":"c","FileName":"d"})", payload("d", "")},
      {R"({"data":"YQ==","DATA":"Yg==","data":"Yw=="})", payload("", "c")},
      // A null name keeps what was read before it; null data means no bytes.
      {R"({"filename":"a","filename":null})", payload("a", "")},
      {R"({"filename":null,"data":null})", payload("", "")},
      {R"({"data":"YWJj","data":null})", payload("", "")},
      {R"({"data":null,"data":"YWJj"})", payload("", "abc")},
      // Empty objects and the literal null are empty records.
      {"{}", payload("", "")},
      {"null", payload("", "")},
      {" \n null \t", payload("", "")},
      // The data's text is unescaped first; line breaks in it are skipped.
      {R"({"data":"\u0059WJj"})", payload("", "abc")},
      {R"({"data":"YW\r\nJj"})", payload("", "abc")},
      {R"({"data":"Kw\/8"})", payload("", "+\x0f\xfc")},
      // Escapes and UTF-8 in the name; invalid UTF-8 becomes U+FFFD.
      {R"({"filename":"caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \n"})",
       payload("caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ / \n", "")},
      {"{\"filename\":\"a\xff"
       "b\xe2\x82\"}",
       payload("a\xef\xbf\xbd"
               "b\xef\xbf\xbd\xef\xbf\xbd",
               "")},
      {"{\"filename\":\"caf\xc3\xa9\"}", payload("caf\xc3\xa9", "")},
      // Not JSON.
      {"", kFails},
      {"hello", kFails},
      {"YWJj", kFails},
      {R"({"filename":"a")", kFails},
      {R"({"filename":"a",})", kFails},
      {R"({"filename":"a"} x)", kFails},
      {R"({"filename":"a"}{})", kFails},
      {R"({filename:"a"})", kFails},
      {R"({"filename":'a'})", kFails},
      {"{\"filename\":\"tab\there\"}", kFails},
      {R"({"filename":"a" /* comment */})", kFails},
      // Not an object.
      {"[]", kFails},
      {R"(["filename","a"])", kFails},
      {R"("text")", kFails},
      {"3", kFails},
      {"true", kFails},
      // A field of the wrong type.
      {R"({"filename":5})", kFails},
      {R"({"filename":true})", kFails},
      {R"({"filename":["a"]})", kFails},
      {R"({"filename":{"name":"a"}})", kFails},
      {R"({"data":[97,98,99]})", kFails},
      {R"({"data":{}})", kFails},
      {R"({"data":1.5})", kFails},
      // Data that is not padded standard base64, even when a later key would replace it.
      {R"({"data":"YWJ"})", kFails},
      {R"({"data":"YQ"})", kFails},
      {R"({"data":"YWJj="})", kFails},
      {R"({"data":"YW Jj"})", kFails},
      {R"({"data":"-_8="})", kFails},
      {R"({"data":"YQ==YQ=="})", kFails},
      {R"({"data":"!!!!","data":"YWJj"})", kFails},
  };
  for (const ReadCase& test : cases) {
    SCOPED_TRACE(testing::PrintToString(test.Json));
    for (const Result<SecurePayload>& read :
         {ReadPayloadJson(test.Json), readByteByByte(test.Json)}) {
      if (test.Payload.has_value()) {
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value().Filename, test.Payload->Filename);
        EXPECT_EQ(read.value().Data, test.Payload->Data);
      } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().Kind, ErrorKind::kInvalidInput);
        EXPECT_EQ(read.error().Message, "does not decode");
      }
    }
  }
}

TEST(PayloadJson, IgnoresDeeplyNestedValues) {
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  Result<SecurePayload> read = ReadPayloadJson(R"({"x":)" + nested + R"(,"filename":"a"})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().Filename, "a");
}

TEST(PayloadJson, RoundTripsNamesAndLargeData) {
  std::mt19937 generator(1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data(3 * 1024 * 1024 + 1, '\0');
  for (char& value : data) {
    value = static_cast<char>(byte(generator));
  }
  const std::string names[] = {"a.txt", "", "<&>\"\\\n\x01 caf\xc3\xa9 \xe2\x80\xa8"};
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string json = WritePayloadJson({name, data});
    Result<SecurePayload> read = ReadPayloadJson(json);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().Filename, name);
    EXPECT_TRUE(read.value().Data == data);
  }
}

// Escapes split the string into pieces in the parser; the data must decode across them.
TEST(PayloadJson, ReadsDataSplitByEscapes) {
  std::string data;
  for (int i = 0; i < 100000; ++i) {
    data.push_back(static_cast<char>(i * 7));
  }
  std::string json = WritePayloadJson({"x", data});
  std::string escaped;
  for (const char character : json) {
    if (character == '/') {
      escaped += "\\/";
    } else if (character == 'A') {
      escaped += "\\u0041";
    } else {
      escaped += character;
    }
  }
  ASSERT_NE(escaped, json);
  Result<SecurePayload> read = ReadPayloadJson(escaped);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read.value().Data == data);
}

TEST(PayloadJson, HeadAndLengthMatchTheWholeDocument) {
  for (const std::string& name : {std::string("a.txt"), std::string("<\x01\xff>"), std::string()}) {
    for (std::size_t size : {0, 1, 2, 3, 49152, 49153}) {
      const std::string json = WritePayloadJson({name, std::string(size, 'd')});
      EXPECT_TRUE(json.starts_with(PayloadJsonHead(name)));
      EXPECT_TRUE(json.ends_with(kPayloadJsonTail));
      EXPECT_EQ(PayloadJsonLength(name, size), json.size());
    }
  }
}

TEST(PayloadReader, PassesOnTheSinksErrorAsItIs) {
  class FullDisk final : public PayloadDataSink {
   public:
    Result<void> Restart() override { return {}; }
    Result<void> Write(std::string_view) override { return Error::Io("write x: No space left"); }
  };
  FullDisk sink;
  PayloadReader reader(sink);
  Result<void> fed = reader.Feed(WritePayloadJson({"a", std::string(200000, 'z')}));
  ASSERT_FALSE(fed.ok());
  EXPECT_EQ(fed.error().Kind, ErrorKind::kIo);
  EXPECT_EQ(fed.error().Message, "write x: No space left");
}

}  // namespace
}  // namespace glimra::client
