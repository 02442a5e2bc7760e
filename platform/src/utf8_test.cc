// UTF-8 validity.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesBrokenSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},          // cut short
      {"\x80", false},              // continuation without a lead
      {"\xff", false},              // no such lead byte
      {"a\xc3(", false},            // lead followed by a non-continuation
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace tarvex
