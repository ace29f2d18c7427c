// Value encoding of elements and the small text helpers.
#include "document/values.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "document/config_file.h"
#include "document/policy_words.h"
#include "document/text.h"

namespace trevaux {
namespace {

// By default pugixml drops comments and text made only of blanks; the extra flags keep both, since
// the cases below depend on them. The node returned points into the document, which must outlive
// it.
pugi::xml_node Parse(pugi::xml_document* document, const char* xml) {
  EXPECT_TRUE(document->load_string(xml, pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments));
  return document->document_element();
}

TEST(NumberText, ReadsLikeTheCRuntimeUnsignedLongOf32Bits) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  };
  // Values too large stop at 4294967295, in decimal and in hexadecimal, while a minus sign wraps
  // around: "-5" is 4294967296 - 5 = 4294967291. The prefix counts only as a lower-case "0x" at
  // the very start, so "0X1F" and " 0x10" stop after their 0. A leading zero does not mean octal,
  // and reading ends at the first character that does not fit.
  const Case cases[] = {
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"99999999999999999999", 4294967295u},
      {"0x1F", 31},
      {"0X1F", 0},
      {"12abc", 12},
      {" 7", 7},
      {"-1", 4294967295u},
      {"-5", 4294967291u},
      {"+8", 8},
      {"", 0},
      {"abc", 0},
      {"0x", 0},
      {"0xffffffff", 4294967295u},
      {"0x100000000", 4294967295u},
      {" 0x10", 0},
      {"\t\n 42", 42},
      {"010", 10},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseNumberText(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ValueReaders, BooleanIsOnlyOneOrZeroOfASingleTextNode) {
  struct Case {
    const char* xml;
    int result;
    std::uint32_t value;  // starting from 7
  };
  // A result of 1 says that the element holds a single text, not that the text was valid: "TRUE"
  // and "10" return 1 and leave the value alone. Callers therefore need a default in place
  // beforehand. A comment beside the text is a second child and gives 0, whereas CDATA counts as
  // text.
  const Case cases[] = {
      {"<b>1</b>", 1, 1},        {"<b>0</b>", 1, 0},         {"<b>TRUE</b>", 1, 7},
      {"<b>yes</b>", 1, 7},      {"<b> 1</b>", 1, 7},        {"<b></b>", 0, 7},
      {"<b><c>1</c></b>", 0, 7}, {"<b>1<!--x--></b>", 0, 7}, {"<b><![CDATA[1]]></b>", 1, 1},
      {"<b>10</b>", 1, 7},
  };
  for (const Case& c : cases) {
    pugi::xml_document document;
    // 7 is neither 0 nor 1, so a value that was not written can be told from one that was.
    std::uint32_t value = 7;
    EXPECT_EQ(ReadBooleanElement(Parse(&document, c.xml), &value), c.result) << c.xml;
    EXPECT_EQ(value, c.value) << c.xml;
  }
  std::uint32_t untouched = 7;
  EXPECT_EQ(ReadBooleanElement(pugi::xml_node(), &untouched), 0);
  EXPECT_EQ(untouched, 7u);
}

// Unlike the boolean reader, the number reader returns 1 and stores 0 for an element without text.
// Only a null node returns 0 and leaves the value as it was.
TEST(ValueReaders, NumberAndTextOfElementsWithoutTextAreZeroAndEmpty) {
  pugi::xml_document document;
  pugi::xml_node root = Parse(&document, "<r><n>0x20</n><e></e><c><x/></c><t>a&amp;b&lt;c&gt;</t></r>");
  std::uint32_t value = 9;
  EXPECT_EQ(ReadNumberElement(pugi::xml_node(), &value), 0);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(ReadNumberElement(FindChild(root, "n"), &value), 1);
  EXPECT_EQ(value, 32u);
  EXPECT_EQ(ReadNumberElement(FindChild(root, "e"), &value), 1);
  EXPECT_EQ(value, 0u);
  // Set again because the element before already left 0 here; otherwise the next check would pass
  // without a write.
  value = 9;
  EXPECT_EQ(ReadNumberElement(FindChild(root, "c"), &value), 1);
  EXPECT_EQ(value, 0u);
  std::u16string text = u"old";
  EXPECT_EQ(ReadTextElement(FindChild(root, "c"), &text), 1);
  EXPECT_EQ(text, u"");
  ReadTextElement(FindChild(root, "t"), &text);
  EXPECT_EQ(text, u"a&b<c>");
}

TEST(ValueReaders, FindChildFindsTheFirstElementOfTheNameAndNothingElse) {
  pugi::xml_document document;
  ASSERT_TRUE(
      document.load_string("<r>text<?n not an element?><!--n--><m/><n>1</n><n>2</n><?only instruction?></r>",
                           pugi::parse_default | pugi::parse_pi | pugi::parse_comments));
  const pugi::xml_node root = document.document_element();
  ASSERT_EQ(root.first_child().next_sibling().type(), pugi::node_pi);
  std::uint32_t value = 9;
  ASSERT_EQ(ReadNumberElement(FindChild(root, "n"), &value), 1);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(std::string(FindChild(root, "m").name()), "m");
  EXPECT_FALSE(FindChild(root, "only"));
  EXPECT_FALSE(FindChild(root, "text"));
  EXPECT_FALSE(FindChild(pugi::xml_node(), "n"));
}

// Character data of nothing but blanks only lays the file out: it is no text,
// wherever it stands. Any other text stays exactly as written, blanks and all.
TEST(ValueReaders, BlankCharacterDataIsNoText) {
  struct Case {
    const char* xml;
    const char* only_text;   // ElementText: the one text child
    const char* first_text;  // FirstChildText: a text first child
  };
  // Blank text is skipped when children are counted, so indented CDATA is still the only text, but
  // a blank inside CDATA is real text. A comment or element is never skipped: after "1" it rules
  // out only_text, and before "1" it rules out first_text as well.
  const Case cases[] = {
      {"<e>\n    </e>", nullptr, nullptr},
      {"<e> \t\r\n</e>", nullptr, nullptr},
      {"<e>&#32;&#9;</e>", nullptr, nullptr},
      {"<e>\n    <!-- x -->\n</e>", nullptr, nullptr},
      {"<e>\n    <c/>\n</e>", nullptr, nullptr},
      {"<e> 1 </e>", " 1 ", " 1 "},
      {"<e>\n    1\n</e>", "\n    1\n", "\n    1\n"},
      {"<e>\n    <![CDATA[1]]>\n</e>", "1", "1"},
      {"<e><![CDATA[ ]]></e>", " ", " "},
      {"<e>1<!-- x --></e>", nullptr, "1"},
      {"<e>1<!-- x -->\n</e>", nullptr, "1"},
      {"<e>\n    1<!-- x --></e>", nullptr, "\n    1"},
      {"<e>1<!-- x -->2</e>", nullptr, "1"},
      {"<e>\n    <!-- x -->1</e>", nullptr, nullptr},
      {"<e><c/>1</e>", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    pugi::xml_document document;
    const pugi::xml_node element = Parse(&document, c.xml);
    const char* only = ElementText(element);
    const char* first = FirstChildText(element);
    // Null pointers are turned into a word first, since building or comparing a std::string with a
    // null pointer is undefined. No case uses "(none)" as its text.
    EXPECT_EQ(only == nullptr ? "(none)" : std::string(only), c.only_text == nullptr ? "(none)" : c.only_text)
        << c.xml;
    EXPECT_EQ(first == nullptr ? "(none)" : std::string(first),
              c.first_text == nullptr ? "(none)" : c.first_text)
        << c.xml;
  }
  EXPECT_EQ(FirstChildText(pugi::xml_node()), nullptr);

  // The same rule seen through the readers: for blank content the boolean keeps its 7, the number
  // becomes 0 and the text becomes empty.
  pugi::xml_document document;
  const pugi::xml_node root = Parse(&document, "<r><b>\n  </b><n>\n  </n><t>\n  </t></r>");
  std::uint32_t value = 7;
  EXPECT_EQ(ReadBooleanElement(FindChild(root, "b"), &value), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(ReadNumberElement(FindChild(root, "n"), &value), 1);
  EXPECT_EQ(value, 0u);
  std::u16string text = u"old";
  ReadTextElement(FindChild(root, "t"), &text);
  EXPECT_EQ(text, u"");
}

TEST(ValueWriters, WriteNumbersBooleansAndTextThatReadBack) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("r");
  EXPECT_STREQ(ElementText(WriteNumberElement(root, u"zero", 0)), "0");
  EXPECT_STREQ(ElementText(WriteNumberElement(root, u"max", 0xFFFFFFFFu)), "4294967295");
  EXPECT_STREQ(ElementText(WriteBooleanElement(root, u"yes", true)), "1");
  EXPECT_STREQ(ElementText(WriteBooleanElement(root, u"no", false)), "0");
  // The emoji is a surrogate pair in UTF-16, so it tests the conversion to UTF-8 and back. The
  // tree is never saved as XML here, so the markup characters test only that they are stored
  // unchanged.
  const std::u16string unusual = u"<&>\"' \U0001F600 \u00E4";
  pugi::xml_node written = WriteTextElement(root, u"text", unusual.c_str());
  std::u16string back;
  ReadTextElement(written, &back);
  EXPECT_EQ(back, unusual);
  // An unpaired surrogate cannot be written as UTF-8: it comes back as U+FFFD.
  const char16_t lone[] = {u'a', static_cast<char16_t>(0xD800), u'b', 0};
  ReadTextElement(WriteTextElement(root, u"lone", lone), &back);
  EXPECT_EQ(back, u"a\uFFFDb");
  // A null value is an empty one; a null name writes nothing.
  pugi::xml_node empty = WriteTextElement(root, u"empty", nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(ElementText(empty), nullptr);
  EXPECT_FALSE(WriteTextElement(root, nullptr, u"x"));
  EXPECT_FALSE(WriteTextElement(pugi::xml_node(), u"x", u"x"));
  // Elements are appended in order, as the last children.
  EXPECT_STREQ(root.last_child().name(), "empty");
  EXPECT_STREQ(root.first_child().name(), "zero");
}

TEST(ValueWriters, FormatDayListJoinsDaysOfBitsZeroToSix) {
  struct Case {
    std::uint32_t mask;
    const char16_t* expected;
  };
  // Bit n stands for day n + 1: 0x15 is binary 10101, bits 0, 2 and 4, hence days 1, 3 and 5. Bits
  // from 7 upwards are ignored, so 0x80 gives an empty list.
  const Case cases[] = {
      {0x15, u"1,3,5"}, {0x7F, u"1,2,3,4,5,6,7"}, {0x80, u""}, {0xFFFFFF80u, u""}, {0x41, u"1,7"}};
  for (const Case& c : cases) {
    std::u16string text;
    FormatDayList(c.mask, u",", &text);
    EXPECT_EQ(text, c.expected) << c.mask;
  }
  // The list is appended to what the string already holds, with a separator in between. A caller
  // that wants only the list must pass an empty string.
  std::u16string appended = u"x";
  FormatDayList(0x2, u",", &appended);
  EXPECT_EQ(appended, u"x,2");
}

TEST(FindChild, FindsOnlyDirectChildElementsByExactName) {
  pugi::xml_document document;
  // The name also occurs as plain text, in a nested element and with a capital letter. The id
  // marks the one element that should be found.
  pugi::xml_node root =
      Parse(&document, "<r>antivirus<?antivirus x?><a><antivirus/></a><Antivirus/><antivirus id='1'/></r>");
  pugi::xml_node found = FindChild(root, "antivirus");
  ASSERT_TRUE(found);
  EXPECT_STREQ(found.attribute("id").value(), "1");
  // A missing child is a null node, and searching a null node gives a null node again, so lookups
  // can be chained without a check at each step.
  EXPECT_FALSE(FindChild(FindChild(root, "missing"), "antivirus"));
}

// Anything but the exact words reads as 1, the number of "disable", even with another case or a
// trailing blank. Numbers outside 1 to 3 are written as "disable", so a 0 that is written and read
// back becomes 1.
TEST(PolicyWords, ExactWordsOnly) {
  EXPECT_EQ(PolicyFromText(u"disable"), 1);
  EXPECT_EQ(PolicyFromText(u"enable"), 2);
  EXPECT_EQ(PolicyFromText(u"always_enable"), 3);
  EXPECT_EQ(PolicyFromText(u"Enable"), 1);
  EXPECT_EQ(PolicyFromText(u""), 1);
  EXPECT_EQ(PolicyFromText(u"enable "), 1);
  EXPECT_EQ(std::u16string(PolicyToText(0)), u"disable");
  EXPECT_EQ(std::u16string(PolicyToText(4)), u"disable");
  EXPECT_EQ(std::u16string(PolicyToText(3)), u"always_enable");
}

TEST(TextHelpers, ReplaceAllNeverSearchesWhatItInserted) {
  struct Case {
    std::u16string text;
    const char16_t* from;
    const char16_t* to;
    bool case_sensitive;
    int count;
    std::u16string result;
  };
  // The search goes on behind the inserted text: "aaaa" with "aa" to "a" gives two replacements
  // and "aa", not "a", and "a" to "aa" comes to an end. A null or empty search text changes
  // nothing, and a null replacement is not taken as an empty one.
  const Case cases[] = {
      {u"A\r\nB\r\n", u"\r\n", u", ", true, 2, u"A, B, "},
      {u"aaaa", u"aa", u"a", true, 2, u"aa"},
      {u"AbAB", u"ab", u"X", false, 2, u"XX"},
      {u"AbAB", u"ab", u"X", true, 0, u"AbAB"},
      {u"xAbx", u"ab", u"ab", false, 1, u"xabx"},
      {u"aaa", u"a", u"aa", true, 3, u"aaaaaa"},
      {u"abc", u"", u"x", true, 0, u"abc"},
      {u"abc", nullptr, u"x", true, 0, u"abc"},
      {u"abc", u"b", nullptr, true, 0, u"abc"},
      {u"\u00C4b", u"\u00E4B", u"x", false, 0, u"\u00C4b"},  // only A to Z fold
  };
  // Each case is taken by value because ReplaceAll edits the string in place and the table is
  // const.
  for (Case c : cases) {
    EXPECT_EQ(ReplaceAll(&c.text, c.from, c.to, c.case_sensitive), c.count);
    EXPECT_EQ(c.text, c.result);
  }
}

TEST(TextHelpers, TrimAndLowerCase) {
  EXPECT_EQ(Trim(u" \tx\r\n"), u"x");
  EXPECT_EQ(Trim(u"   "), u"");
  EXPECT_EQ(Trim(u" a b "), u"a b");
  EXPECT_EQ(Trim(u"\vx"), u"\vx");
  EXPECT_EQ(TrimLeft(u"xxay", u"x"), u"ay");
  EXPECT_EQ(TrimRight(u"yaxx", u"x"), u"ya");
  EXPECT_EQ(ToLowerCopy(u"ABC xyz \u00C4[@"), u"abc xyz \u00C4[@");
  EXPECT_TRUE(EqualsIgnoringAsciiCase(u"Av_Task.EXE", u"av_task.exe"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase(u"\u00C4", u"\u00E4"));  // only A to Z fold
  EXPECT_FALSE(EqualsIgnoringAsciiCase(u"[", u"{"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase(u"av_task.exe", u"av_task.ex"));
}

}  // namespace
}  // namespace trevaux
