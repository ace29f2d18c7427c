// UTF-8 to UTF-16 as code page 65001 converts it: what cannot be converted
// becomes U+FFFD, one for each maximal part of a sequence that cannot be
// completed, and the byte that broke a sequence starts the next one.
#include <gtest/gtest.h>
#include <tvx/codepage.h>

#include <string>

#include "support/machine_reset.h"

namespace {

TEST(CodePage, Utf8ToUtf16ReplacesEachMaximalIllFormedPartOnce) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string utf16;
    bool stand_in_only;  // where Wine's conversion takes two bytes as one part
  } cases[] = {
      {"well-formed", "a\xc3\xa4\xe6\x97\xa5\xf0\x9f\x98\x80", u"a\u00e4\u65e5\U0001F600", false},
      {"lone continuation bytes", "ok\x80\x80ok", u"ok\uFFFD\uFFFDok", false},
      {"truncated at the end", "a\xe6\x97", u"a\uFFFD", false},
      {"truncated before a well-formed sequence", "\xe6\x97\xe6\x97\xa5", u"\uFFFD\u65e5", false},
      {"truncated before ASCII", "\xc3(", u"\uFFFD(", false},
      {"overlong lead", "\xc0\xaf", u"\uFFFD\uFFFD", false},
      {"lead of no sequence", "\xf8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"bytes never in UTF-8", "\xff\xfe", u"\uFFFD\uFFFD", false},
      {"overlong three bytes", "\xe0\x80\x80", u"\uFFFD\uFFFD\uFFFD", true},
      {"surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", true},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stand_in_only && !tvx::test::ServicesAreEmulated()) continue;
    EXPECT_EQ(tvx::cp::Utf8ToUtf16(c.utf8), c.utf16);
  }
}

}  // namespace
