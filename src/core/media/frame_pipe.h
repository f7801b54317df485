#pragma once
// The running encoder the renderers share: ffmpeg started with a command
// line from encoder.h, fed one encoded image (JPEG or PNG bytes) per frame.
//
// Frames go through a small bounded queue served by a writer thread, so the
// renderer grabs frame k+1 while ffmpeg still takes frame k; a full queue
// makes push() wait, which paces the renderer to the encoder. ffmpeg's
// standard error is drained on its own thread so a chatty encoder never
// stalls.
//
// ffmpeg writes into a hidden file beside the output (output_file.h), which
// becomes the output only when ffmpeg has finished; on every other way out
// it is deleted, so the output path never holds a shorter video, and an
// older file there stays until the new one is whole.
//
// All calls come from the renderer's thread. Destroying a pipe that was
// neither finished nor abandoned aborts it (process stopped, file deleted),
// so no code path leaves an encoder running.
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/media/encoder.h"
#include "platform/process/process.h"

namespace spdlog {
class logger;
}

namespace lt::media {

struct FramePipeOptions {
    std::size_t queue_frames = 3;            // frames waiting for the writer, at least 1
    std::string log_name = "animator.render";  // the renderer's log channel
    std::string ok_label = "Output OK";        // "{ok_label}: {path} ({size} MB)" after success
    // Added to the encoder's nice value (its whole process group). The
    // capture is the critical path; the encoder has a queue of frames to
    // catch up from whenever the browser waits.
    int nice = 0;
};

class FramePipe {
public:
    // When `command` ends with `output` (every encoder command does),
    // ffmpeg gets the hidden name there instead, and unfinished files of
    // renders that were killed are removed from the output's folder.
    // Logs "ffmpeg-Cmd: ..." and starts ffmpeg. Throws EncoderError when it
    // cannot be started.
    FramePipe(std::vector<std::string> command, std::filesystem::path output, FramePipeOptions options = {});
    ~FramePipe();
    FramePipe(const FramePipe&) = delete;
    FramePipe& operator=(const FramePipe&) = delete;

    // Queues one frame; waits while the queue is full. A failed write (ffmpeg
    // died, closed its input) throws EncoderError "ffmpeg fehlgeschlagen
    // (returncode=...): ..." here (the disk-full message when ffmpeg ran
    // out of room); the pipe is then closed and the partial file deleted.
    void push(std::string frame);

    // Writes the queued frames, closes ffmpeg's input and waits for it to
    // write the file (with +faststart this rewrites the whole file), then
    // renames it to the output. Logs the result; throws EncoderError
    // "ffmpeg fehlgeschlagen (returncode={n}): {first 500 characters of the
    // trimmed error output}" (or the disk-full message) when ffmpeg failed.
    void finish();

    // Cancellation: drops queued frames, closes the input, SIGTERM, SIGKILL
    // after 3 s, and deletes the unfinished file. Never throws.
    void abort() noexcept;

    // After a failure elsewhere in the frame loop: drops queued frames and
    // closes the input, then lets ffmpeg end on its own (stopped after a
    // while if it does not), and deletes the unfinished file. Never throws.
    void abandon() noexcept;

    // Everything ffmpeg wrote to standard error so far.
    std::string error_output() const;
    pid_t pid() const { return pid_; }
    const std::filesystem::path& output() const { return output_; }
    // Where ffmpeg writes until finish() renames it to output().
    const std::filesystem::path& unfinished() const { return unfinished_; }

private:
    enum class Stop { none, drain, drop };
    enum class State { running, finished, failed, aborted };

    void writer_loop();
    bool write_frame(const std::string& frame);
    void stderr_loop(int fd);
    void stop_writer(Stop how);
    void drop_unfinished() noexcept;
    void join_stderr();
    [[noreturn]] void fail(int rc);
    std::string failure_message(int rc) const;

    std::filesystem::path output_;
    std::filesystem::path unfinished_;
    std::size_t capacity_;
    std::shared_ptr<spdlog::logger> log_;
    std::string ok_label_;
    platform::Process process_;
    pid_t pid_ = -1;
    int wake_fd_ = -1;

    mutable std::mutex mu_;
    std::condition_variable frame_ready_;
    std::condition_variable space_free_;
    std::deque<std::string> queue_;
    Stop stop_ = Stop::none;
    bool writer_done_ = false;
    bool write_failed_ = false;
    std::string write_error_;

    mutable std::mutex err_mu_;
    std::string err_text_;
    std::size_t err_dropped_ = 0;

    State state_ = State::running;
    std::string failure_;
    std::thread writer_;
    std::thread stderr_reader_;
};

}  // namespace lt::media
