#include "core/media/frame_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/logger.h"
#include "base/text.h"
#include "core/media/output_file.h"

namespace lt::media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ffmpeg runs with -loglevel error, so its error output is small; the cap
// only guards against an encoder that repeats a message for every frame.
constexpr std::size_t MAX_ERROR_OUTPUT = 4u << 20;
constexpr std::size_t ERROR_TEXT_CHARS = 500;
constexpr std::size_t SUCCESS_LOG_CHARS = 1500;
// Cancellation must stop the encoder within about this long.
constexpr auto TERMINATE_GRACE = 3000ms;
// After a failed write ffmpeg has already lost its input and exits at once;
// after a failure elsewhere it may still be finalising the file.
constexpr auto EXIT_AFTER_WRITE_ERROR = 5000ms;
constexpr auto EXIT_AFTER_ABANDON = 10000ms;

// The first `n` characters (code points, not bytes) of UTF-8 text.
std::string utf8_prefix(const std::string& s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(s.size(), i + len);
        ++count;
    }
    return s.substr(0, i);
}

}  // namespace

FramePipe::FramePipe(std::vector<std::string> command, fs::path output, FramePipeOptions options)
    : output_(std::move(output)),
      capacity_(std::max<std::size_t>(1, options.queue_frames)),
      log_(logger::get_logger(options.log_name)),
      ok_label_(std::move(options.ok_label)) {
    // ffmpeg writes beside the output under a name of its own; finish()
    // renames the file when it is whole. (A command that does not end with
    // the output writes where it says.)
    unfinished_ = output_;
    if (!command.empty() && command.back() == output_.string()) {
        for (const fs::path& p : remove_dead_unfinished(output_.parent_path()))
            log_->info("Unfertige Datei eines beendeten Renders entfernt: {}", p.string());
        unfinished_ = unfinished_path(output_);
        command.back() = unfinished_.string();
    }
    log_->info("ffmpeg-Cmd: {}", command_line_text(command));
    platform::SpawnOptions so;
    so.argv = std::move(command);
    so.pipe_stdin = true;
    so.pipe_stderr = true;
    so.quiet = true;  // standard output is not used
    try {
        process_ = platform::Process::spawn(so);
    } catch (const std::exception& e) {
        throw EncoderError(Msg("render.ffmpeg_start_failed", {{"reason", e.what()}}));
    }
    pid_ = process_.pid();
    // The encoder runs in a process group of its own, and Linux priorities
    // belong to threads: the group call reaches every thread there is, and
    // the encoder's worker threads, started later, inherit it.
    if (options.nice != 0 && pid_ > 0) ::setpriority(PRIO_PGRP, static_cast<id_t>(pid_), options.nice);

    // Non-blocking so the writer can wait for either pipe space or a
    // cancellation and never sits in write() while the encoder is stopped.
    int in = process_.stdin_fd();
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    // A frame is hundreds of kilobytes; a larger pipe means fewer wake-ups.
    // Failure only costs speed.
    ::fcntl(in, F_SETPIPE_SZ, 1 << 20);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        process_.terminate(1000ms);
        throw EncoderError(Msg("render.ffmpeg_start_eventfd", {{"reason", std::strerror(errno)}}));
    }
    try {
        int err_fd = process_.stderr_fd();
        stderr_reader_ = logger::start_thread("ffmpeg-stderr", [this, err_fd] { stderr_loop(err_fd); });
        writer_ = logger::start_thread("ffmpeg-writer", [this] { writer_loop(); });
    } catch (...) {
        process_.terminate(1000ms);
        if (stderr_reader_.joinable()) stderr_reader_.join();
        ::close(wake_fd_);
        throw;
    }
}

FramePipe::~FramePipe() {
    if (state_ == State::running) abort();
    if (writer_.joinable()) writer_.join();
    join_stderr();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void FramePipe::push(std::string frame) {
    if (state_ == State::failed) throw EncoderError(failure_);
    if (state_ != State::running) throw EncoderError(Msg("render.ffmpeg_gone"));
    {
        std::unique_lock lk(mu_);
        space_free_.wait(lk, [&] { return queue_.size() < capacity_ || writer_done_; });
        if (!writer_done_) {
            queue_.push_back(std::move(frame));
            lk.unlock();
            frame_ready_.notify_one();
            return;
        }
    }
    // The writer only stops by itself when a write failed: ffmpeg is gone
    // or has closed its input.
    writer_.join();
    auto rc = process_.wait_for(EXIT_AFTER_WRITE_ERROR);
    int code = rc ? *rc : process_.terminate(TERMINATE_GRACE);
    join_stderr();
    fail(code);
}

void FramePipe::finish() {
    if (state_ == State::failed) throw EncoderError(failure_);
    if (state_ == State::finished) return;
    if (state_ == State::aborted) throw EncoderError(Msg("render.ffmpeg_aborted"));
    stop_writer(Stop::drain);
    int rc = process_.wait();
    join_stderr();
    bool write_failed;
    {
        std::lock_guard lk(mu_);
        write_failed = write_failed_;
    }
    // A zero status after a lost write still means frames are missing.
    if (rc != 0 || write_failed) fail(rc);
    try {
        if (unfinished_ != output_) publish_output(unfinished_, output_);
    } catch (const std::exception& e) {
        state_ = State::failed;
        failure_ = e.what();
        throw;
    }
    state_ = State::finished;

    std::string err = trim(error_output());
    if (!err.empty()) log_->info("ffmpeg-Ausgabe: {}", utf8_prefix(err, SUCCESS_LOG_CHARS));
    std::error_code ec;
    auto size = fs::file_size(output_, ec);
    if (ec) log_->warn("Konnte Output-Datei nicht stat()en: {}", ec.message());
    else log_->info("{}: {} ({:.1f} MB)", ok_label_, output_.string(), static_cast<double>(size) / 1e6);
}

void FramePipe::abort() noexcept {
    if (state_ == State::aborted || state_ == State::finished) return;
    try {
        if (state_ == State::running) {
            stop_writer(Stop::drop);  // closes the input
            process_.terminate(TERMINATE_GRACE);
            join_stderr();
        }
    } catch (...) {
        // Each step is best effort; the output is removed regardless.
    }
    std::error_code ec;
    fs::remove(unfinished_, ec);
    state_ = State::aborted;
}

void FramePipe::abandon() noexcept {
    if (state_ != State::running) return;
    try {
        stop_writer(Stop::drop);
        auto rc = process_.wait_for(EXIT_AFTER_ABANDON);
        int code = rc ? *rc : process_.terminate(TERMINATE_GRACE);
        join_stderr();
        failure_ = failure_message(code);
        log_->warn("ffmpeg nach Fehler im Frame-Loop beendet (returncode={})", code);
    } catch (...) {
    }
    // What ffmpeg made of the frames so far is a shorter video, not the one
    // asked for.
    drop_unfinished();
    state_ = State::failed;
}

void FramePipe::drop_unfinished() noexcept {
    if (unfinished_ == output_) return;
    std::error_code ec;
    fs::remove(unfinished_, ec);
}

std::string FramePipe::error_output() const {
    std::lock_guard lk(err_mu_);
    return err_text_;
}

void FramePipe::stop_writer(Stop how) {
    {
        std::lock_guard lk(mu_);
        stop_ = how;
        if (how == Stop::drop) queue_.clear();
    }
    frame_ready_.notify_all();
    if (how == Stop::drop) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
    if (writer_.joinable()) writer_.join();
}

void FramePipe::join_stderr() {
    if (stderr_reader_.joinable()) stderr_reader_.join();
}

void FramePipe::fail(int rc) {
    state_ = State::failed;
    failure_ = failure_message(rc);
    drop_unfinished();
    log_->error("ffmpeg fehlgeschlagen (returncode={}), Fehlerausgabe:\n{}", rc, error_output());
    throw EncoderError(failure_);
}

std::string FramePipe::failure_message(int rc) const {
    std::string text = trim(error_output());
    if (text.empty()) {
        std::lock_guard lk(mu_);
        if (write_failed_) text = "ffmpeg hat die Eingabe vorzeitig geschlossen (" + write_error_ + ")";
    }
    // ffmpeg says so in English, among other lines; the user needs to hear
    // it plainly.
    if (text.find("No space left on device") != std::string::npos) return disk_full_message(output_);
    return fmt::format("ffmpeg fehlgeschlagen (returncode={}): {}", rc, utf8_prefix(text, ERROR_TEXT_CHARS));
}

void FramePipe::writer_loop() {
    // A write into a pipe whose reader died raises SIGPIPE, which would end
    // the whole application; blocked here, the write reports EPIPE instead.
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);

    for (;;) {
        std::string frame;
        {
            std::unique_lock lk(mu_);
            frame_ready_.wait(lk, [&] { return !queue_.empty() || stop_ != Stop::none; });
            if (stop_ == Stop::drop || queue_.empty()) break;
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
        space_free_.notify_one();
        if (!write_frame(frame)) break;
    }
    process_.close_stdin();  // end of stream for ffmpeg

    timespec zero{};
    while (sigtimedwait(&pipe_sig, nullptr, &zero) > 0) {
    }
    {
        std::lock_guard lk(mu_);
        writer_done_ = true;
    }
    space_free_.notify_all();
}

bool FramePipe::write_frame(const std::string& frame) {
    int fd = process_.stdin_fd();
    const char* p = frame.data();
    std::size_t left = frame.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
            int r = ::poll(pf, 2, -1);
            if (r < 0 && errno != EINTR) {
                err = errno;
                break;
            }
            if (pf[1].revents & POLLIN) return false;  // cancelled: not a write failure
            continue;
        }
        err = n < 0 ? errno : EIO;
        break;
    }
    if (left == 0) return true;
    std::lock_guard lk(mu_);
    write_failed_ = true;
    write_error_ = std::strerror(err);
    return false;
}

void FramePipe::stderr_loop(int fd) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lk(err_mu_);
        std::size_t room = MAX_ERROR_OUTPUT - std::min(MAX_ERROR_OUTPUT, err_text_.size());
        std::size_t take = std::min(room, static_cast<std::size_t>(n));
        err_text_.append(buf, take);
        err_dropped_ += static_cast<std::size_t>(n) - take;
    }
}

}  // namespace lt::media
