#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "CVsysUtility.h"
#include "CVtextBuffer.h"

TEST(UtilityTest, TrimRemovesWhiteSpaceAtBothEndsInPlace) {
    const struct {
        const char *input, *expected;
    } cases[] = {
        {"   ", ""},        {" a ", "a"},         {"x", "x"}, {"", ""}, {"\t\r\n v w \f\v", "v w"},
        {"left  ", "left"}, {"  right", "right"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        strcpy(buffer, c.input);
        EXPECT_EQ(CVsysUtility::trim(buffer), buffer);
        EXPECT_STREQ(buffer, c.expected) << "input [" << c.input << "]";
    }
    EXPECT_EQ(CVsysUtility::trim(nullptr), nullptr);
}

TEST(UtilityTest, NumbersTextsAndErrorMessages) {
    EXPECT_EQ(CVsysUtility::uintToString(4294967295u), "4294967295");
    EXPECT_EQ(CVsysUtility::intToString(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(CVsysUtility::compareNoCase("CorFi_1", "corfi_1"), 0);
    EXPECT_LT(CVsysUtility::compareNoCase("a", "B"), 0);
    const std::string big(10000, 'z');  // longer than any fixed buffer
    EXPECT_EQ(CVsysUtility::format("[%s]%d", big.c_str(), 42), "[" + big + "]42");
    errno = ENOENT;
    EXPECT_EQ(CVsysUtility::getSystemErrorMessage(), std::string(strerror(ENOENT)));
    EXPECT_EQ(errno, ENOENT);
}

TEST(UtilityTest, UrlCredentialsAreHiddenAndEverythingElseKept) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@host:8000/send?a=1", "http://user:***@host:8000/send?a=1"},
        {"https://user:p@ss@host/", "https://user:***@host/"},
        {"http://user@host/", "http://user:***@host/"},
        {"http://host/path@x", "http://host/path@x"},
        {"http://127.0.0.1:8000/", "http://127.0.0.1:8000/"},
        {"not a url @ all", "not a url @ all"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(CVsysUtility::hideUrlCredentials(url), shown) << url;
    }
}

TEST(TextBufferTest, GrowsByTheDocumentedStepsAndClearsToEmptyText) {
    CVtextBuffer buffer;
    ASSERT_TRUE(textBufferCreate(buffer, 0));
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_FALSE(textBufferAppend(buffer, nullptr, 3));
    EXPECT_FALSE(textBufferAppend(buffer, "abc", 0));
    EXPECT_FALSE(textBufferAppendText(buffer, nullptr));
    ASSERT_TRUE(textBufferAppend(buffer, "0123456789", 10));
    EXPECT_EQ(buffer.capacity, 110);
    const std::string ninety(90, 'n');
    ASSERT_TRUE(textBufferAppendText(buffer, ninety.c_str()));
    EXPECT_EQ(buffer.capacity, 110);  // 10 + 90 + 2 still fits
    ASSERT_TRUE(textBufferAppend(buffer, "abcdefghi", 9));
    EXPECT_EQ(buffer.capacity, 209);
    EXPECT_EQ(buffer.length, 109);
    EXPECT_EQ(std::string(buffer.data), "0123456789" + ninety + "abcdefghi");
    textBufferClear(buffer);
    EXPECT_EQ(buffer.length, 0);
    EXPECT_STREQ(buffer.data, "");
}
