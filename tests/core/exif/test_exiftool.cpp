/*
 * Exercises the long-running exiftool processes that the program keeps per role: how a reply is
 * told apart from the next one, how reads and writes judge it, and how processes start, die and
 * are shut down. Most cases talk to a fake exiftool whose -fake-... arguments choose the reply, so
 * a test can dictate byte counts, error output, a hang or a sudden death. The daemon registry and
 * the locator are global, so the fixture resets both after a test, and tests outside the fixture
 * must do so by hand. Near the end, several processes are started to try the orphan sweep, and the
 * last case uses the installed exiftool on a JPEG.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/exif/exiftool.h"
#include "core/exif/fixtures.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::exif;
using lt::testing::TempDir;

namespace {

// Every test gets a fresh registry; with `fake`, exiftool is the stand-in.
class Daemon : public ::testing::Test {
protected:
    // Has to run before the first get(): a daemon that is already registered is handed out again
    // and would go on running whatever program it was started with. The lambda holds its own copy
    // of the path and so does not depend on the fixture's lifetime.
    void use_fake() {
        fake_ = lt::testing::write_fake_exiftool(dir_ / "bin");
        fs::path f = fake_;
        _set_exiftool_locator([f] { return std::optional<fs::path>(f); });
    }
    void TearDown() override {
        // The daemons end while dir_ still exists, since the fixture's members are destroyed after
        // TearDown. The empty function then brings back the default lookup for the next test.
        ExifToolDaemon::shutdown();
        _set_exiftool_locator({});
    }
    // Asks the process which request it is serving. The question is itself a request, so calling
    // this raises the count by one.
    std::string echo_n(const std::shared_ptr<ExifToolDaemon>& d) { return d->_send({"-fake-echo-n"}).out; }

    TempDir dir_;
    fs::path fake_;
};

// Signal 0 delivers nothing and just tests whether the pid exists. An ended child that nobody has
// waited for still exists, so false for a daemon also means that it was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST_F(Daemon, MarkersCountFromOneAndRestartAfterShutdown) {
    use_fake();
    auto d = ExifToolDaemon::get("read");
    ASSERT_TRUE(d);
    EXPECT_EQ(echo_n(d), "req=1");
    EXPECT_EQ(echo_n(d), "req=2");
    // The other role has its own process and its own count.
    auto w = ExifToolDaemon::get("write");
    ASSERT_TRUE(w);
    EXPECT_NE(w->pid(), d->pid());
    EXPECT_EQ(echo_n(w), "req=1");
    EXPECT_EQ(ExifToolDaemon::get("read"), d);

    ExifToolDaemon::shutdown();
    // Holding d keeps the old object, and with it the pid, available after the registry has let go
    // of it. It also keeps its address from being reused, which makes the pointer comparison below
    // meaningful.
    EXPECT_FALSE(alive(d->pid()));
    auto again = ExifToolDaemon::get("read");
    ASSERT_TRUE(again);
    EXPECT_NE(again, d);
    EXPECT_EQ(echo_n(again), "req=1");
}

TEST_F(Daemon, AnotherRequestsMarkerDoesNotEndTheReply) {
    use_fake();
    auto d = ExifToolDaemon::get();
    // This is request 1, and the foreign marker {ready12} begins with the same characters as
    // {ready1}. A reader that compared just the beginning, or took any marker for the end, would
    // cut the reply short.
    auto r = d->_send({"-fake-marker-of=12"});
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.out, "{ready12}\nmore");
    // A count of 2 with no extra text shows that nothing of the first reply was left in the pipe.
    EXPECT_EQ(echo_n(d), "req=2");
}

TEST_F(Daemon, BinaryRepliesMustExceed500Bytes) {
    use_fake();
    auto d = ExifToolDaemon::get();
    // Both sides of the limit: 500 bytes count as no data, while 501 come back whole, with neither
    // the marker nor a line break attached.
    EXPECT_EQ(d->read_binary_tag(dir_ / "a.dng", "fake-bytes=500"), std::nullopt);
    auto got = d->read_binary_tag(dir_ / "a.dng", "fake-bytes=501");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(501, 'x'));
}

TEST_F(Daemon, JsonReplies) {
    use_fake();
    auto d = ExifToolDaemon::get();
    // Nothing but the marker: an empty reply counts as "[]".
    EXPECT_EQ(d->read_tags_json(dir_ / "a.dng", {"fake-text="}), std::nullopt);
    EXPECT_EQ(d->read_tags_json(dir_ / "a.dng", {"fake-text=[]"}), std::nullopt);
    // Broken JSON has to come back as no value, not as an exception from the parser.
    EXPECT_EQ(d->read_tags_json(dir_ / "a.dng", {"fake-text=[{oops"}), std::nullopt);
    // The reply is an array with one record. The caller gets that record itself, which is why tags
    // are looked up directly in the result.
    auto j = d->read_tags_json(dir_ / "a.dng", {"fake-text=[{\"Make\": \"Canon\", \"GPSLatitude\": 47.5}]"});
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["Make"], "Canon");
    EXPECT_EQ((*j)["GPSLatitude"], 47.5);
    // Invalid UTF-8 from a file name or tag does not spoil the reply.
    auto bad = d->read_tags_json(dir_ / "a.dng", {"fake-text=[{\"Model\": \"E\xff-M1\"}]"});
    ASSERT_TRUE(bad);
    // The lone byte FF is replaced by U+FFFD, the three bytes EF BF BD, and the characters around
    // it survive.
    EXPECT_EQ((*bad)["Model"], "E\xEF\xBF\xBD-M1");
}

TEST_F(Daemon, WriteOutcomes) {
    use_fake();
    auto d = ExifToolDaemon::get("write");
    struct Case {
        const char* reply;
        bool ok;
    };
    // A count of 1 updated file is not enough: the same summary followed by a line with ERROR is a
    // failure, and so is 0 updated with 1 unchanged. The replies hold a backslash and an n as two
    // characters, because exiftool's argument list takes one argument per line and a real break
    // would split the argument.
    const Case cases[] = {
        {"    1 image files updated", true},
        {"    0 image files updated\\n    1 files weren't updated due to errors", false},
        {"Error: File not found", false},
        {"    1 image files updated\\nWarning: ERROR in something", false},
        {"    0 image files updated\\n    1 image files unchanged", false},
        // exiftool says nothing on standard output when it refuses a value
        // ("Nothing to do."): no summary is no success.
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto r = d->write_args({"-overwrite_original", std::string("-fake-text=") + c.reply, (dir_ / "a.tif").string()});
        EXPECT_EQ(r.ok, c.ok) << r.message;
    }
}

TEST_F(Daemon, WriteFailureMessageCarriesExiftoolsErrorLines) {
    use_fake();
    auto d = ExifToolDaemon::get("write");
    auto r = d->write_args({"-fake-stderr=5", "-fake-text=    0 image files updated", "/x/a.tif"});
    EXPECT_FALSE(r.ok);
    // Standard error comes first, then the summary without its leading blanks, joined by a line
    // break.
    EXPECT_EQ(r.message, "eeeee\n0 image files updated");
}

TEST_F(Daemon, StandardErrorIsDrained) {
    use_fake();
    auto d = ExifToolDaemon::get();
    // Far more than a pipe holds: without draining, exiftool would block.
    auto r = d->_send({"-fake-stderr=1000000", "-fake-echo-n"});
    EXPECT_TRUE(r.complete);
    // Both arguments belong to one request, so the count is 1, and the million bytes of error
    // output stay out of the reply text.
    EXPECT_EQ(r.out, "req=1");
    EXPECT_EQ(r.err.size(), 1000000u);
}

TEST_F(Daemon, PathsAreSentAbsoluteAndLineBreaksRefused) {
    use_fake();
    auto d = ExifToolDaemon::get("write");
    // The relative name is resolved against the current directory, which belongs to the whole
    // process, so it is put back right after the call.
    fs::path old = fs::current_path();
    fs::current_path(dir_.path());
    auto r = d->write_args({"-fake-echo-args", "-rf.jpg"});
    fs::current_path(old);
    // A file named like an option reaches exiftool as a path.
    EXPECT_NE(r.message.find((dir_ / "-rf.jpg").string()), std::string::npos) << r.message;

    // Over standard input a line break ends an argument: "a\nb.jpg" would arrive as the two
    // arguments "a" and "b.jpg". The break is refused at the end of the name and as a bare
    // carriage return too, by writes and by both kinds of read.
    for (const char* name : {"a\nb.jpg", "a\rb.jpg", "a.jpg\n"}) {
        auto w = d->write_args({"-overwrite_original", "-GPSLatitude=1", (dir_ / name).string()});
        EXPECT_FALSE(w.ok);
        EXPECT_NE(w.message.find("Zeilenumbruch"), std::string::npos) << w.message;
        EXPECT_EQ(d->read_tags_json(dir_ / name, {"Make"}), std::nullopt);
        EXPECT_EQ(d->read_binary_tag(dir_ / name, "PreviewImage"), std::nullopt);
    }
    // Nothing was sent: the process is fine and the count went on by one.
    EXPECT_EQ(echo_n(d), "req=2");
}

TEST_F(Daemon, ProcessDyingMidReplyGivesNoDataThenShutdownRecovers) {
    // Writing to the dead process must fail, not end this program.
    auto old = ::signal(SIGPIPE, SIG_DFL);
    // The destructor also runs when a failed ASSERT leaves the test early, so later tests get the
    // former handler back. Under the default action, an unguarded write to a closed pipe would end
    // the whole test program.
    struct Restore {
        void (*old)(int);
        ~Restore() { ::signal(SIGPIPE, old); }
    } restore{old};
    use_fake();
    auto d = ExifToolDaemon::get("write");
    auto r = d->_send({"-fake-die"});
    // The output ended before the marker came, so the reply counts as incomplete. The calls below
    // then meet a process that is already gone and must fail in the same quiet way.
    EXPECT_FALSE(r.complete);
    EXPECT_FALSE(d->write_args({"-fake-die", "/x/a.tif"}).ok);
    EXPECT_EQ(d->read_tags_json("/x/a.dng", {"Make"}), std::nullopt);
    // It stays registered (and failing) until shutdown.
    EXPECT_EQ(ExifToolDaemon::get("write"), d);
    ExifToolDaemon::shutdown();
    auto fresh = ExifToolDaemon::get("write");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(echo_n(fresh), "req=1");
}

TEST_F(Daemon, ShutdownEndsARequestThatHangs) {
    use_fake();
    auto d = ExifToolDaemon::get();
    // Starts as an empty object, so that finding no value at the end proves the read returned, not
    // that the worker never assigned anything.
    std::optional<lt::Json> got = lt::Json::object();
    std::thread worker([&] { got = d->read_tags_json("/x/a.dng", {"fake-hang"}); });
    // Gives the worker time to send its request, so that shutdown meets a read that is already
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    ExifToolDaemon::shutdown();
    // The join comes before got is read, as the worker writes to it. The time is taken after it,
    // so it covers both the shutdown and the release of the blocked reader.
    worker.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_LT(s, 6.0);
    EXPECT_FALSE(alive(d->pid()));
}

TEST_F(Daemon, ShutdownTwiceOrWithoutDaemonsIsHarmless) {
    ExifToolDaemon::shutdown();
    ExifToolDaemon::shutdown();
    use_fake();
    ASSERT_TRUE(ExifToolDaemon::get());
    ExifToolDaemon::shutdown();
    ExifToolDaemon::shutdown();
}

TEST_F(Daemon, MissingExiftool) {
    _set_exiftool_locator([] { return std::optional<fs::path>(); });
    EXPECT_EQ(find_exiftool(), std::nullopt);
    EXPECT_EQ(ExifToolDaemon::get("read"), nullptr);
    // Caught by hand because the message matters as well as the type: users get to see this text.
    // While get() reports a missing exiftool as a null pointer, the _ensure functions throw.
    try {
        _ensure_write_daemon();
        FAIL() << "no error";
    } catch (const ExifToolMissingError& e) {
        EXPECT_STREQ(e.what(), "exiftool nicht gefunden. Installation: 'brew install exiftool'");
    }
    EXPECT_THROW(_ensure_daemon(), ExifToolMissingError);
}

TEST(ExiftoolLocating, PathSearchFirstThenRegularFiles) {
    TempDir dir;
    lt::testing::write_text(dir / "exiftool", "#!/bin/sh\n");
    fs::create_directories(dir / "folder");
    // A hit from the path search is returned as it is, without a look at the list, although dir /
    // "exiftool" exists.
    EXPECT_EQ(_find_exiftool_in(fs::path("/on/path/exiftool"), {dir / "exiftool"}), fs::path("/on/path/exiftool"));
    // The fixed locations need no executable bit, but must be files.
    EXPECT_EQ(_find_exiftool_in(std::nullopt, {dir / "missing", dir / "folder", dir / "exiftool"}), dir / "exiftool");
    EXPECT_EQ(_find_exiftool_in(std::nullopt, {dir / "missing"}), std::nullopt);
    // This machine has the packaged exiftool.
    _set_exiftool_locator({});
    EXPECT_TRUE(find_exiftool());
}

TEST(OrphanSweep, KillsOnlyDaemonsWhoseProgramHasEnded) {
    TempDir dir;
    fs::path ours = lt::testing::write_fake_exiftool(dir / "ours");
    fs::path other = lt::testing::write_fake_exiftool(dir / "other");
    // The open input pipe keeps a started daemon waiting for arguments. At the end of its input it
    // could leave by itself and look as if it had been swept.
    auto start = [](const std::vector<std::string>& argv) {
        lt::platform::SpawnOptions o;
        o.argv = argv;
        o.pipe_stdin = true;
        o.quiet = true;
        return lt::platform::Process::spawn(o);
    };
    // Two other runs of the program: one still going, one ended.
    auto running_owner = start({"sleep", "60"});
    auto ended_owner = start({"sleep", "60"});
    // Taken before terminate(), while the process can still be looked up.
    const std::string ended = _owner_mark(ended_owner.pid());
    ended_owner.terminate();
    const std::string running = _owner_mark(running_owner.pid());
    // The pid of a live process with a second part that does not match it. A pid alone must not
    // protect a daemon, since the system hands pids out again.
    const std::string reused = "lumotrek_owner=" + std::to_string(running_owner.pid()) + ":1";

    struct Case {
        const char* name;
        fs::path exe;
        std::optional<std::string> mark;
        bool killed;
    };
    const std::vector<Case> cases = {
        {"its program has ended", ours, ended, true},
        {"its program still runs", ours, running, false},
        {"its program's pid now names a later process", ours, reused, true},
        {"no mark: not known to be ours", ours, std::nullopt, false},
        {"another installation's exiftool", other, ended, false},
    };
    std::vector<lt::platform::Process> daemons;
    for (const auto& c : cases) {
        std::vector<std::string> argv = {c.exe.string(), "-stay_open", "True", "-@", "-", "-common_args"};
        // The mark travels on the command line, where another run of the program can read it.
        if (c.mark) argv.insert(argv.end(), {"-userParam", *c.mark});
        daemons.push_back(start(argv));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _set_exiftool_locator([ours] { return std::optional<fs::path>(ours); });
    auto own = ExifToolDaemon::get("read");
    ASSERT_TRUE(own);
    // Two of the five go: the one whose owner ended and the one whose owner's pid was reused.
    EXPECT_EQ(ExifToolDaemon::reap_orphan_daemons(), 2);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].killed) {
            // A killed process may need a moment to go, hence the wait. For the survivors below, a
            // look without waiting is enough.
            EXPECT_TRUE(daemons[i].wait_for(std::chrono::seconds(3)).has_value());
        } else {
            EXPECT_FALSE(daemons[i].try_wait().has_value());
        }
    }
    // This run's own daemon carries its mark and is no orphan either.
    EXPECT_EQ(own->_send({"-fake-echo-n"}).out, "req=1");
    EXPECT_FALSE(_orphaned_by_mark("perl exiftool -stay_open True -userParam " + _owner_mark(::getpid())));
    // No pid, letters, no second part, and pid 0. A mark that cannot be read must not condemn a
    // process, so these count as not orphaned.
    for (const char* garbage : {"lumotrek_owner=", "lumotrek_owner=abc", "lumotrek_owner=12", "lumotrek_owner=0:5"}) {
        EXPECT_FALSE(_orphaned_by_mark(std::string("exiftool -stay_open True -userParam ") + garbage)) << garbage;
    }
    // There is no fixture here, so the daemon, the locator and the processes left running are
    // cleaned up by hand.
    ExifToolDaemon::shutdown();
    _set_exiftool_locator({});
    for (auto& d : daemons) d.terminate(std::chrono::milliseconds(100));
    running_owner.terminate();
}

// ------------------------------------------------------------- real exiftool

TEST_F(Daemon, RealExiftoolReadsWritesAndRecoversFromAKill) {
    fs::path jpg = dir_ / "a.jpg";
    lt::testing::make_jpeg(jpg, {{"Exif.Image.Make", "Canon"}});
    auto r = ExifToolDaemon::get("read");
    ASSERT_TRUE(r);
    auto j = r->read_tags_json(jpg, {"Make", "GPSLatitude"});
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["Make"], "Canon");
    // A tag that was asked for but is not in the file is left out of the record, not reported as
    // null.
    EXPECT_FALSE(j->contains("GPSLatitude"));
    EXPECT_EQ(r->read_tags_json(dir_ / "missing.jpg", {"Make"}), std::nullopt);

    auto w = ExifToolDaemon::get("write");
    ASSERT_TRUE(w);
    auto ok = w->write_args({"-overwrite_original", "-Model=EOS R5", jpg.string()});
    EXPECT_TRUE(ok.ok) << ok.message;
    auto bad = w->write_args({"-overwrite_original", "-Model=x", (dir_ / "missing.jpg").string()});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.message.find("File not found"), std::string::npos) << bad.message;
    auto refused = w->write_args({"-overwrite_original", "-GPSLatitude=abc", jpg.string()});
    EXPECT_FALSE(refused.ok) << refused.message;

    // Killed from outside in the middle of a session.
    ASSERT_EQ(::kill(r->pid(), SIGKILL), 0);
    // Lets the kill take effect, so that the next request meets a dead process.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(r->read_tags_json(jpg, {"Make"}), std::nullopt);
    EXPECT_EQ(ExifToolDaemon::get("read"), r);
    // The write role is untouched.
    EXPECT_TRUE(w->write_args({"-overwrite_original", "-Model=EOS R6", jpg.string()}).ok);
    ExifToolDaemon::shutdown();
    auto again = ExifToolDaemon::get("read");
    ASSERT_TRUE(again);
    auto j2 = again->read_tags_json(jpg, {"Model"});
    ASSERT_TRUE(j2);
    // The last write came after the reader was killed, so R6 shows both that the write reached the
    // file and that the new reader works.
    EXPECT_EQ((*j2)["Model"], "EOS R6");
}
