/*
 * Checks the ASCII-only case rules, the set of blanks and the two ways of filling fixed-size text
 * fields, one test for each.
 */
#include "msgbase/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tarkel {
namespace {

TEST(TextTest, UpperCasesAsciiLettersOnly) {
  std::string s = "abz AZ 09 {}`~ \xe4\xfc";
  UpperCaseInPlace(s);
  EXPECT_EQ("ABZ AZ 09 {}`~ \xe4\xfc", s);
  EXPECT_EQ("SEPT", UpperCased("sePt"));
  EXPECT_TRUE(EqualsIgnoreCase("Secret", "SECRET"));
  EXPECT_FALSE(EqualsIgnoreCase("Secret", "SECRET1"));
  // These two bytes differ by 0x20, just as 'a' and 'A' do, yet must not match.
  EXPECT_FALSE(EqualsIgnoreCase("\xe4", "\xc4"));
}

TEST(TextTest, BlanksAreTheSixWhiteSpaceBytes) {
  std::string blanks;
  // Covers the values of both signed and unsigned bytes.
  for (int c = -128; c < 256; ++c) {
    if (IsBlank(c)) blanks += static_cast<char>(c);
  }
  EXPECT_EQ("\t\n\v\f\r ", blanks);
}

TEST(TextTest, FixedFieldsKeepTheirNul) {
  std::array<char, 6> field;
  // Old contents make it visible that the padding is really written.
  field.fill('x');
  CopyToField(field, "abc");
  EXPECT_EQ((std::array<char, 6>{'a', 'b', 'c', 0, 0, 0}), field);
  CopyToField(field, "abcdefgh");
  EXPECT_EQ((std::array<char, 6>{'a', 'b', 'c', 'd', 'e', 0}), field);
  EXPECT_EQ("abcde", FieldText(field));

  std::array<char, 4> password;
  CopyPadded(password, "abcd");
  EXPECT_EQ("abcd", FieldText(password)) << "a full field without a NUL";
  CopyPadded(password, "ab");
  EXPECT_EQ((std::array<char, 4>{'a', 'b', 0, 0}), password);
}

}  // namespace
}  // namespace tarkel
