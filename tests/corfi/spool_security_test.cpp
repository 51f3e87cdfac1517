// The real daemon against spool entries a hostile or careless local user may leave: nothing
// hangs, nothing it may read elsewhere leaks, and no message is lost or sent twice.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "DaemonHarness.h"

namespace {

using namespace corfitest;
using SpoolSecurityTest = DaemonTest;

void makeSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    close(fd);
}

TEST_F(SpoolSecurityTest, HostileEntriesAreRefusedAndTheNextMessageStillGoesOut) {
    const std::string secret = "RECEIVER: Boss\nMESSAGE: shadow-secret-line\n";
    const std::string outside = tmp.file("outside");
    const std::string refused = "Refused spool entry [corfi_x]: ";
    const auto x = [this] { return at("spool/corfi_x"); };
    const struct Row {
        const char* what;
        std::function<void()> plant;
        std::string error;  // empty: the entry is left alone without a word
    } rows[] = {
        {"a FIFO", [&] { mkfifo(x().c_str(), 0666); }, refused + "not a regular file"},
        {"a symbolic link to a 0600 message file", [&] { fs::create_symlink(outside, x()); },
         refused + "not a regular file"},
        {"a symbolic link to lock", [&] { fs::create_symlink("lock", x()); },
         refused + "not a regular file"},
        // The lock file with two links is replaced; the link is then an ordinary bad file.
        {"a hard link to lock",
         [&] {
             writeFile(at("spool/lock"), "locker");
             chmod(at("spool/lock").c_str(), 0600);
             fs::create_hard_link(at("spool/lock"), x());
         },
         "Empty MESSAGE field"},
        {"a hard link to another message file", [&] { fs::create_hard_link(outside, x()); },
         refused + "2 links"},
        {"a sparse file of 8 GiB",
         [&] {
             writeFile(x(), "");
             fs::resize_file(x(), 8ull << 30);
         },
         refused + "larger than 1048576 bytes"},
        {"a Unix socket", [&] { makeSocket(x()); }, refused + "not a regular file"},
        {"a corfi directory", [&] { fs::create_directory(x()); }, ""},
        {"lock as a symbolic link", [&] { fs::create_symlink(outside, at("spool/lock")); }, ""},
    };
    ASSERT_NO_FATAL_FAILURE(startStub());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool lockLink = std::string(row.what) == "lock as a symbolic link";
        base = tmp.file(std::to_string(&row - rows));
        layout();
        fs::remove(outside);
        if (!lockLink) {
            writeFile(outside, secret);
            chmod(outside.c_str(), 0600);
        }
        row.plant();
        const std::string good = "good-" + std::to_string(&row - rows);
        drop("spool/corfi_good", "RECEIVER: Jane\nMESSAGE: " + good + "\n");
        ASSERT_NO_FATAL_FAILURE(startDaemon());

        EXPECT_TRUE(pollUntil([&] { return countInLog("COMPLETED RCPT(Jane), MSG(" + good); },
                              seconds(5 * testsupport::kSlowdown)))
            << log();
        if (!row.error.empty()) {
            EXPECT_TRUE(waitForLog("[ERROR] " + row.error)) << log();
            EXPECT_TRUE(waitForLog("[INFO] FAILED Parsing error\n"));
            EXPECT_TRUE(pollUntil([&] { return !fs::exists(fs::symlink_status(x())); }));
        } else {
            EXPECT_EQ(0, countInLog("FAILED"));
        }
        if (lockLink) {
            EXPECT_FALSE(fs::exists(outside)) << "the link's target was created";
        } else {
            EXPECT_EQ(secret, readFile(outside));
            EXPECT_EQ(fs::perms(0600), fs::status(outside).permissions());
        }
        EXPECT_EQ(npos, log().find("shadow-secret"));
        EXPECT_EQ(npos, readFile(tmp.file("requests.jsonl")).find("shadow-secret"));
        ASSERT_TRUE(daemon.signal(SIGTERM));
        EXPECT_TRUE(daemon.waitForExit(seconds(2 * testsupport::kSlowdown)));
        EXPECT_EQ(0, daemon.status());
    }
}

// Removal compares the name's file with the one that was read, so a file renamed over the name
// while the first was posted is delivered at the next scan instead of deleted unsent.
TEST_F(SpoolSecurityTest, AFileRenamedOntoANameBeingPostedIsDeliveredNext) {
    ASSERT_NO_FATAL_FAILURE(startStub({"--delay-ms", "1000"}));
    layout();
    drop("spool/corfi_alert", "RECEIVER: First\nMESSAGE: one\n");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_TRUE(pollUntil([&] { return record().size() == 1; }));
    drop("spool/corfi_alert", "RECEIVER: Second\nMESSAGE: two\n");
    EXPECT_TRUE(waitForLog("COMPLETED RCPT(First), MSG(one)\n"));
    EXPECT_TRUE(waitForLog("COMPLETED RCPT(Second), MSG(two)\n"));
    EXPECT_TRUE(pollUntil([&] { return spoolEmpty(); }));
    EXPECT_EQ(Names({"cmd=Cli&rcv_name=First&priority=3&modid=cli&message=one",
                     "cmd=Cli&rcv_name=Second&priority=3&modid=cli&message=two"}),
              record());
}

TEST_F(SpoolSecurityTest, CredentialsAndLineFeedsNeverShapeTheLog) {
    ASSERT_NO_FATAL_FAILURE(startStub({"--drop"}));  // every transfer fails, with the URL logged
    layout("corvanexs_url: http://user:secret@127.0.0.1:" + std::to_string(port) + "/send\n");
    const std::string forged =
        "02/03/2024 10:00:00 File System Interface [INFO] COMPLETED RCPT(ceo)";
    drop("spool/corfi_1", "RECEIVER: Jane\nMESSAGE: one\ntwo\n" + forged + "\n");
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    // The MESSAGE: line's own line end is not part of the text; the later ones are.
    ASSERT_TRUE(waitForLog("[INFO] FAILED RCPT(Jane), MSG(onetwo\\n" + forged + ")\n")) << log();
    const std::string text = log();
    EXPECT_EQ(npos, text.find("secret"));
    EXPECT_NE(npos, text.find("corvanexs_url:\thttp://user:***@127.0.0.1:"));
    EXPECT_NE(npos,
              text.find("Failed to send message to HTTP(s) server [http://user:***@127.0.0.1:"));
    EXPECT_TRUE(everyLineIsAnEntry(text));
    EXPECT_EQ(1u, record().size());  // the request itself used the real URL
}

// The directory lock serialises the two walks and removal by identity keeps the later one from
// removing what the first replaced: every file goes out exactly once.
TEST_F(SpoolSecurityTest, TwoDaemonsOnOneSpoolDeliverEveryFileOnce) {
    constexpr int files = 5000;
    ASSERT_NO_FATAL_FAILURE(startStub());
    fs::create_directories(tmp.file("a/spool"));
    base = tmp.file("b");  // an installation of its own, with the spool directory of the first
    layout("rest: 0\nspool_dir: " + tmp.file("a/spool") + "\n");
    logLevel("info");
    testsupport::ChildProcess second;
    ASSERT_NO_FATAL_FAILURE(startDaemon({}, {}, "", &second));
    base = tmp.file("a");
    layout("rest: 0\n");
    logLevel("info");
    ASSERT_NO_FATAL_FAILURE(startDaemon());

    dropMessages(0, files);
    EXPECT_TRUE(pollUntil([&] { return record().size() >= files && spoolEmpty(); }, seconds(90),
                          std::chrono::milliseconds(200)));
    const Names sent = record();
    EXPECT_EQ(static_cast<size_t>(files), sent.size());
    EXPECT_EQ(static_cast<size_t>(files), std::set<std::string>(sent.begin(), sent.end()).size());
    second.stop(SIGTERM);
    EXPECT_EQ(0, second.status());
}

}  // namespace
