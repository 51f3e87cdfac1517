// The platform library apart from its threading: text utilities, exception texts, CVioFile and
// its record lock, CVioDirectory's listing, and the INI reader built on CVioFile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "CVDBexception.h"
#include "CVIniReaderWriterEx.h"
#include "CVconException.h"
#include "CVioDirectory.h"
#include "CVioException.h"
#include "CVioFile.h"
#include "CVioPath.h"
#include "CVsysUtility.h"
#include "ChildProcess.h"
#include "IniReaderWriter.h"
#include "TestSupport.h"

namespace {

using testsupport::thrown;
using testsupport::writeFile;

TEST(UtilityTest, TrimRemovesWhiteSpaceAtBothEndsInPlace) {
    const std::pair<const char*, const char*> cases[] = {
        {"   ", ""},        {" a ", "a"},         {"x", "x"}, {"", ""}, {"\t\r\n v w \f\v", "v w"},
        {"left  ", "left"}, {"  right", "right"},
    };
    for (const auto& [input, expected] : cases) {
        char buffer[64];
        strcpy(buffer, input);
        EXPECT_EQ(CVsysUtility::trim(buffer), buffer);
        EXPECT_STREQ(buffer, expected) << "input [" << input << "]";
    }
    EXPECT_EQ(CVsysUtility::trim(nullptr), nullptr);
}

TEST(UtilityTest, UrlCredentialsAreHiddenAndEverythingElseKept) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:p@ss@host/", "https://user:***@host/"},
        {"http://user@host/", "http://user:***@host/"},
        {"http://host/path@x", "http://host/path@x"},
        {"not a url @ all", "not a url @ all"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) {
        EXPECT_EQ(CVsysUtility::hideUrlCredentials(url), shown) << url;
    }
}

// The one table that pins how a source file and line appear in an exception's text; every
// other test checks what went wrong, never where in the source it was raised.
TEST(ExceptionsTest, EachFamilyPrintsItsFieldsInFormatOrderAndWhole) {
    // Printed through the base class, as a handler that catches CVException sees them.
    auto viaBase = [](const CVException& e) { return e.toString(); };
    const std::string path(3000, 'p'), message(5000, 'm');
    const std::pair<std::string, std::string> cases[] = {
        {viaBase(CVException("../src/CVioFile", 12, "Base msg", "No such file")),
         "File[../src/CVioFile] Line[12] Msg[Base msg] SysMsg[No such file]"},
        {viaBase(CVconException(7, "../src/CVconLock", 66, "Create Lock Failed", "busy")),
         "ThreadID[7] File[../src/CVconLock] Line[66] Msg[Create Lock Failed] SysMsg[busy]"},
        {viaBase(CVioException(path, "../src/CVioFile", 215, message, "denied")),
         "IO path[" + path + "] File[../src/CVioFile] Line[215] Msg[" + message +
             "] SysMsg[denied]"},
        {CVDBexception(255, "../src/CVSQLite3Database", 40, "Open", "I/O").toString(),
         "Error code[FF] File[../src/CVSQLite3Database] Line[40] Msg[Open] SysMsg[I/O]"},
    };
    for (const auto& [printed, fields] : cases)
        EXPECT_EQ("Exception raised! " + fields, printed);
}

class FileTest : public testsupport::TempDirTest {
protected:
    std::vector<std::string> list(const char* pattern) {
        std::vector<std::unique_ptr<CVioFile>> files;
        CVioDirectory(tmp.path()).listFiles(files, pattern, 0, 0);
        std::vector<std::string> names;
        for (const auto& file : files)
            names.push_back(CVioPath::baseName(file->getPath()));
        std::sort(names.begin(), names.end());
        return names;
    }
    // Loads `content` through a fresh reader; the caller checks lookups and saves.
    IniReaderWriter& loaded(const std::string& content) {
        writeFile(iniFile, content);
        ini = std::make_unique<IniReaderWriter>(iniFile, true, true, false);
        EXPECT_TRUE(ini->isLoaded());
        return *ini;
    }
    std::string saved() {
        EXPECT_TRUE(ini->saveTo(tmp.file("out.ini")));
        return testsupport::readFile(tmp.file("out.ini"));
    }

    const std::string iniFile = tmp.file("cvlogs.ini");
    std::unique_ptr<IniReaderWriter> ini;
};

TEST_F(FileTest, MisuseRaisesAMessageNamingWhatWasMissing) {
    CVioFile closed(tmp.file("f")), opened(tmp.file("g")), missing(tmp.file("missing"));
    opened.open("w+");
    std::string line;
    const std::string reading = "File not opened for reading";
    const std::string writing = "File not opened for writting";
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { opened.open("r"); }, "File Was Already Open"},
        {[&] { missing.open("r"); }, "File Open Failed"},
        {[&] { closed.write("x", 1); }, writing},
        {[&] { closed.write(std::string("x")); }, writing},
        {[&] { closed.printf("%d", 1); }, writing},
        {[&] { closed.rewind(); }, writing},
        {[&] { closed.readLine(line); }, reading},
        {[&] { closed.truncate(0); }, reading},
    };
    for (const auto& [operation, message] : cases)
        EXPECT_EQ(message, thrown<CVioException>(operation, &CVioException::getMessage));
    EXPECT_EQ(tmp.file("missing"), thrown<CVioException>(cases[1].first, &CVioException::getPath));
    EXPECT_EQ("No such file or directory",
              thrown<CVioException>(cases[1].first, &CVioException::getSysMessage));
}

// A classic fcntl lock would go with the first close of any descriptor of the file.
TEST_F(FileTest, ClosingAnotherDescriptorOfTheFileKeepsTheLock) {
    const std::string path = tmp.file("shared");
    testsupport::writeFile(path, "data");
    CVioFile holder(path);
    holder.open("r+");
    holder.lock('r', false);
    CVioFile(path).open("r");  // and closed again at once
    close(open(path.c_str(), O_RDONLY));
    const int refused = testsupport::runInChild([&] {
        CVioFile file(path);
        file.open("r+");
        try {
            file.lock('w', false);
        } catch (const CVioException& e) {
            return e.getMessage() == "File Lock Failed" ? 1 : 2;
        }
        return 0;
    });
    EXPECT_EQ(1, refused);
}

// Ordinary paths are joined and split wherever the daemon names a file; these are the edges.
TEST(PathTextTest, PatternsAndPathsFollowTheWildcardAndJoinRules) {
    const std::tuple<const char*, const char*, bool> patterns[] = {
        {"a.txt", "*.txt", true}, {"report", "rep", true}, {"a.txt.old", "*.txt", true},
        {"a", "a*bc", true},      {"abc", "*x*", false},   {"", "*", false},
        {"abc", "", false},       {nullptr, "*", false},   {"xcorfi", "corfi*", false},
    };
    for (const auto& [name, pattern, match] : patterns)
        EXPECT_EQ(match, CVioFile::matchPattern(name, pattern)) << pattern;
    const std::pair<std::string, std::string> paths[] = {
        {CVioPath::join("dir/", "x"), "dir/x"},
        {CVioPath::join("", "x"), "x"},
        {CVioPath::joinSlashed("/", "x"), "/x"},
        {CVioPath::directoryOf("corfi.txt"), "./"},
    };
    for (const auto& [got, expected] : paths)
        EXPECT_EQ(expected, got);
}

// Only regular files other than the spool's lock file are listed.
TEST_F(FileTest, ListingHonoursThePatternAndRaisesForAMissingDirectory) {
    for (const char* name : {"a.txt", "b.txt", "c.log", "lock"})
        testsupport::writeFile(tmp.file(name), "x");
    mkdir(tmp.file("sub.txt").c_str(), 0755);
    EXPECT_EQ(list("*.txt"), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(list("*"), (std::vector<std::string>{"a.txt", "b.txt", "c.log"}));
    std::vector<std::unique_ptr<CVioFile>> files;
    auto missing = [&] { CVioDirectory(tmp.file("missing")).listFiles(files, "*", 0, 0); };
    EXPECT_EQ(thrown<CVioException>(missing, &CVioException::getMessage), "Read Directory Failed");
    EXPECT_EQ(thrown<CVioException>(missing, &CVioException::getPath), tmp.file("missing"));
}

TEST_F(FileTest, RoundTripKeepsCommentsOrderAndValuesInNormalisedLayout) {
    loaded("# top comment\ntop=1\n\n\n[First]\na = 1\n# inside\nb=two words  \n\n[second]\nc=3");
    const std::string expected =
        "# top comment\ntop=1\n\n[First]\na =1\n# inside\nb=two words\n\n[second]\nc=3\n";
    EXPECT_EQ(expected, saved());

    loaded(expected);
    EXPECT_EQ(expected, saved());
}

// A line the model cannot hold as written is reported by number, and loading goes on after it.
TEST_F(FileTest, LinesTheModelCannotHoldAreReportedAndCutWithoutOverrun) {
    const std::pair<std::string, int> cases[] = {
        {"[a]\nk=v\n# note\nbare\n=x\n[b]\n", 0},
        {"k=" + std::string(509, 'v') + "\n", 0},
        {"k=" + std::string(600, 'v') + "\nnext=1\n", 1},
        {std::string("[a]\nk=v\0ignored\nnext=1\n", 24), 2},
        {std::string("\0", 1), 1},
        {"[a]\n[b\nk=v\n", 2},
    };
    for (const auto& [content, faulty] : cases)
        EXPECT_EQ(faulty, loaded(content).faultyLine()) << content.substr(0, 20);
    EXPECT_EQ("1", loaded(cases[3].first).getValue("[a]", "next"));
    IniReaderWriter& r = loaded(cases[2].first);
    EXPECT_EQ(std::string(509, 'v'), r.getValue(nullptr, "k"));
    EXPECT_EQ("1", r.getValue(nullptr, "next"));
    r.valueOf(r.getSection("[s]"), "long") = std::string(1000, 'x');
    r.valueOf(r.getSection("[s]"), "after") = "ok";
    EXPECT_NE(std::string::npos, saved().find("\nlong=" + std::string(505, 'x') + "\nafter=ok\n"));
}

TEST_F(FileTest, TwoProcessesIncrementingUnderTheExclusiveLockLoseNothing) {
    writeFile(iniFile, "[c]\nn=0\n");
    auto incrementer = [this] {
        CVIniReaderWriterEx counter(iniFile, true, true);
        // Both children start on one signal so that their updates really interleave.
        testsupport::pollUntil([this] { return CVioFile::exists(tmp.file("go")); },
                               std::chrono::seconds(20), std::chrono::milliseconds(0));
        for (int i = 0; i < 200; ++i) {
            counter.lock(false);
            counter.load();
            int n = std::stoi(counter.getValue("[c]", "n"));
            counter.valueOf(counter.getSection("[c]"), "n") = std::to_string(n + 1);
            counter.save();
            counter.unlock();
        }
        return 0;
    };
    testsupport::ChildProcess first, second;
    first.fork(incrementer);
    second.fork(incrementer);
    writeFile(tmp.file("go"), "");
    EXPECT_EQ(0, first.wait());
    EXPECT_EQ(0, second.wait());
    EXPECT_EQ("400", IniReaderWriter(iniFile, true).getValue("[c]", "n"));
}

}  // namespace
