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

TEST(UtilityTest, CaseBlindCompareLongFormatsAndErrorTexts) {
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

// However the storage grows, the text stays whole and terminated.
TEST(TextBufferTest, AppendsKeepTheWholeTextAndClearEmptiesIt) {
    CVtextBuffer buffer;
    ASSERT_TRUE(textBufferCreate(buffer, 0));
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_FALSE(textBufferAppend(buffer, nullptr, 3));
    EXPECT_FALSE(textBufferAppend(buffer, "abc", 0));
    EXPECT_FALSE(textBufferAppendText(buffer, nullptr));
    std::string expected;
    for (const size_t size : {10, 90, 9, 1, 70000}) {
        const std::string piece(size, static_cast<char>('a' + size % 26));
        ASSERT_TRUE(size % 2 ? textBufferAppendText(buffer, piece.c_str())
                             : textBufferAppend(buffer, piece.data(), size));
        expected += piece;
        EXPECT_EQ(expected, std::string(buffer.data));
        EXPECT_EQ(static_cast<int32_t>(expected.size()), buffer.length);
    }
    textBufferClear(buffer);
    EXPECT_EQ(buffer.length, 0);
    EXPECT_STREQ(buffer.data, "");
}
