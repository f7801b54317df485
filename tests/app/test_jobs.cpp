// Job slots: what a job's end leaves behind, and stopping jobs at exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/jobs.h"
#include "core/animator/config.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::app::JobCallbacks;
using lt::app::JobSlot;
using lt::app::JobSpec;
using lt::testing::TempDir;

namespace {

// Sets just the log name and the work and leaves the rest of the spec at its defaults. The work is
// taken by value and moved on, so a lambda handed in lives inside the spec; what it captures by
// reference must still outlive the job.
JobSpec spec_of(lt::app::JobWork work) {
    JobSpec s;
    s.log_name = "test.jobs";
    s.work = std::move(work);
    return s;
}

}  // namespace

// What decides is whether the job touched the file, not whether one was there before. An older
// render that a failing job has already rewritten goes too (fail_after_rewriting_old), as its
// content is lost anyway; one the job never reached stays as it was.
TEST(JobSlot, AFailedOrCancelledJobTakesAwayOnlyWhatItWrote) {
    enum class End { ok, fail, cancel };
    struct Case {
        const char* name;
        bool existed;  // an older file of that name was there before the job
        bool writes;   // the job (re)writes the file before it ends
        End end;
        bool kept;
    } cases[] = {
        {"fail_after_writing", false, true, End::fail, false},
        {"fail_before_writing", false, false, End::fail, false},
        {"cancel_after_writing", false, true, End::cancel, false},
        {"fail_after_rewriting_old", true, true, End::fail, false},
        {"fail_leaves_old_untouched", true, false, End::fail, true},
        {"cancel_leaves_old_untouched", true, false, End::cancel, true},
        {"success_keeps_it", false, true, End::ok, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path out = dir / (std::string(c.name) + ".mp4");
        if (c.existed) {
            lt::testing::write_text(out, "older render");
            // Sets the old file's time an hour back, so that a rewrite during the test gives a
            // clearly different modification time even where the file system keeps coarse
            // timestamps.
            fs::last_write_time(out, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        JobSlot slot;
        // The work captures c and out by reference. That holds because the join below ends the job
        // before this round of the loop does.
        ASSERT_TRUE(slot.start(lt::app::new_job_record(out.string()), spec_of([&](const JobCallbacks&) {
            // Writing an empty text changes the size as well: the older file's 12 bytes become 0.
            if (c.writes) lt::testing::write_text(out, "");
            if (c.end == End::fail) throw std::runtime_error("ffmpeg: End of file");
            if (c.end == End::cancel) throw lt::media::RenderCancelled();
            return out.string();
        })));
        // Whatever the job's end does to the file has to be finished before the file is looked at.
        slot.join();
        EXPECT_EQ(fs::exists(out), c.kept) << c.name;
        // Where an older file must survive, existence alone is not enough: its text must be the
        // old one too.
        if (c.kept && c.existed) {
            EXPECT_EQ(lt::testing::read_text(out), "older render") << c.name;
        }
        EXPECT_FALSE(slot.running());
    }
}

// One job polls for the cancel request, the other looks at nothing but release, so the two show
// both outcomes of stop: true when the job has ended in time, false when the deadline passes
// first.
TEST(JobSlot, StopCancelsAndWaitsOnlyUntilTheDeadline) {
    JobSlot obeys, ignores;
    std::atomic<bool> release{false};
    ASSERT_TRUE(obeys.start(lt::app::new_job_record(""), spec_of([](const JobCallbacks& cb) -> std::string {
        while (!cb.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw lt::media::RenderCancelled();
    })));
    ASSERT_TRUE(ignores.start(lt::app::new_job_record(""), spec_of([&](const JobCallbacks&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::string();
    })));
    const auto now = std::chrono::steady_clock::now();
    // The 20 seconds are an upper limit for slow machines. The job polls each 5 ms, so stop
    // normally returns long before that.
    EXPECT_TRUE(obeys.stop(now + std::chrono::seconds(20)));
    EXPECT_TRUE(obeys.snapshot().value("cancelled", false));
    // This work never asks whether it is cancelled, so the 100 ms run out. The slot must then
    // still report the job as running, since its thread is.
    EXPECT_FALSE(ignores.stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    EXPECT_TRUE(ignores.running());
    // Without this the work would loop for good and the second stop would fail like the first.
    release = true;
    EXPECT_TRUE(ignores.stop(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    JobSlot idle;
    // The deadline is already reached when stop is called, yet the answer is true, because there
    // is no job to wait for.
    EXPECT_TRUE(idle.stop(std::chrono::steady_clock::now()));
}

// The record the status methods answer with: the interface and the command
// line read its members by name, in this order, through a job's life.
TEST(JobSlot, RecordThroughAJobsLife) {
    JobSlot slot;
    // Comparing the dumped text fixes the order of the members as well as their values. A slot
    // that has had no job answers with these five alone.
    EXPECT_EQ(slot.snapshot().dump(), R"({"running":false,"progress":0.0,"status":"","output":"","error":""})");
    std::atomic<bool> release{false};
    ASSERT_TRUE(slot.start(lt::app::new_job_record("out.mp4"), spec_of([&](const JobCallbacks& cb) {
        cb.progress(0.5, "Frame 1/2");
        // The preview is reported after the progress, so once a snapshot shows it, the progress
        // and status of the line before are in the record as well.
        cb.preview("AAAA");
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::string("out.mp4");
    })));
    Json running = slot.snapshot();
    // Waits for the job's thread to report, at most 2000 times 5 ms, which is 10 seconds plus the
    // time for the snapshots.
    for (int i = 0; i < 2000 && running["preview_b64"] != "AAAA"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        running = slot.snapshot();
    }
    ASSERT_TRUE(running["log_path"].is_string());
    // The log path differs from run to run, so it is checked for its type and taken out before the
    // text comparison; elapsed_s is set to 0 for the same reason.
    running.erase("log_path");
    // The times: seconds so far (they move), nothing to tell yet of the rest.
    ASSERT_TRUE(running["elapsed_s"].is_number());
    running["elapsed_s"] = 0;
    EXPECT_EQ(running.dump(), R"({"running":true,"progress":0.5,"status":"Frame 1/2","output":"out.mp4","error":"",)"
                              R"("preview_b64":"AAAA","cancel_requested":false,"cancelled":false,)"
                              R"("elapsed_s":0,"remaining_s":null,"frame_s":null})");
    // The request is accepted, but this work doesn't look at it and returns normally. So the
    // finished record shows cancel_requested true beside cancelled false, with progress 1.0 and no
    // error.
    EXPECT_EQ(slot.cancel("test.jobs", "cancel").dump(), R"({"ok":true})");
    release = true;
    slot.join();
    Json done = slot.snapshot();
    done.erase("log_path");
    ASSERT_TRUE(done["elapsed_s"].is_number());
    done["elapsed_s"] = 0;
    EXPECT_EQ(done.dump(), R"({"running":false,"progress":1.0,"status":"Fertig.","output":"out.mp4","error":"",)"
                           R"("status_id":"frame.job_done","status_args":{},)"
                           R"("preview_b64":"AAAA","cancel_requested":true,"cancelled":false,)"
                           R"("elapsed_s":0,"remaining_s":0.0,"frame_s":null})");
    EXPECT_EQ(slot.cancel("test.jobs", "cancel").dump(), R"({"ok":false,"error":"Kein Render läuft"})");

    // The same slot takes a second job after the first. Its record starts afresh: the progress of
    // 1.0 and the cancel request of the job before must not show up in it.
    ASSERT_TRUE(slot.start(lt::app::new_job_record(""), spec_of([](const JobCallbacks&) -> std::string {
        throw std::runtime_error("kaputt");
    })));
    slot.join();
    Json failed = slot.snapshot();
    EXPECT_EQ(failed["status"], "Fehler");
    // A starts-with test: the message of the exception comes first, then a line break. What
    // follows the break is left open here.
    EXPECT_EQ(failed["error"].get<std::string>().rfind("kaputt\n", 0), 0u);
    EXPECT_FALSE(failed["cancelled"].get<bool>());
    EXPECT_EQ(failed["progress"], 0.0);
}

// Closing the window: the record says at once that no job runs and that it
// was asked to stop; the renderer sees the request and ends on its own.
TEST(JobSlot, ClosingMarksTheJobOverAndAsksItToStop) {
    JobSlot slot;
    std::atomic<bool> stopped{false};
    ASSERT_TRUE(slot.start(lt::app::new_job_record(""), spec_of([&](const JobCallbacks& cb) -> std::string {
        while (!cb.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopped = true;
        throw lt::media::RenderCancelled();
    })));
    // The work may still be in its 5 ms sleep when the snapshot is taken. The record must say
    // running false by then without waiting for the thread.
    slot.abandon();
    const Json r = slot.snapshot();
    EXPECT_FALSE(r["running"].get<bool>());
    EXPECT_TRUE(r["cancel_requested"].get<bool>());
    // The join is what makes the check of stopped valid, and it keeps that variable alive for as
    // long as the work can write to it.
    slot.join();
    EXPECT_TRUE(stopped);
}
