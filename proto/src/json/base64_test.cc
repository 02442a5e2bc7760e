// Base64 of bytes fields: the encoder's padding and the reader's tolerance and refusals.
#include "json/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::proto::json {
namespace {

using std::string_literals::operator""s;

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xfb\xff\xbf"s, "+/+/"},
      {"\0\0"s, "AAA="},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    append_base64(c.bytes, &out);
    EXPECT_EQ(out, "prefix:" + c.text) << c.text;
    std::string back;
    ASSERT_TRUE(decode_base64(c.text, &back)) << c.text;
    EXPECT_EQ(back, c.bytes) << c.text;
  }
}

TEST(Base64, DecodesTheAcceptedSpellings) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"Zm8=", "fo"},         // full padding
      {"Zm8", "fo"},          // padding left out
      {"Zg", "f"},
      {"Zg==", "f"},
      {"-_-_", "\xfb\xff\xbf"s},  // URL-safe, tried because the standard one fails on '-'
      {"_w", "\xff"s},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    ASSERT_TRUE(decode_base64(c.text, &out)) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

TEST(Base64, RefusesMalformedText) {
  const char* cases[] = {
      "Zg=",    // partial padding
      "Zm8==",  // too much padding
      "Z",      // a lone character holds no whole byte
      "Zh==",   // unused bits of the last character are not zero
      "Zm9=",
      "Zm9v=",  // padding after a complete group
      "=",
      "====",
      "Zm 8",   // whitespace
      "Zm=8",   // padding inside
      "+/-_",   // the two alphabets mixed
      "Zm8*",
  };
  for (const char* text : cases) {
    std::string out;
    EXPECT_FALSE(decode_base64(text, &out)) << text;
  }
}

}  // namespace
}  // namespace tarvex::proto::json
