// Throughput of the frame pipe at 1920x1080: the pipe alone (a sink that
// only reads) and the route-animation encoders. Frames come from ffmpeg's
// test pattern as JPEG q≈92, about the size of a map screenshot.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/media/encoder.h"
#include "core/media/frame_pipe.h"
#include "base/text.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using lt::media::FramePipe;

namespace {

// Returns frames per second with the clock running from before the pipe is built until finish()
// returns, so setup and the encoder's last frames count too. A small count therefore weighs that
// fixed cost more heavily.
double run(const std::vector<std::string>& cmd, const fs::path& out, const std::vector<std::string>& frames,
           int count) {
    auto t0 = std::chrono::steady_clock::now();
    FramePipe pipe(cmd, out);
    // Cycles through the prepared frames, which must not be empty: with 30 frames and a count of
    // 60 each one is pushed twice.
    for (int i = 0; i < count; ++i) pipe.push(frames[i % frames.size()]);
    pipe.finish();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return count / s;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::stoi(argv[1]) : 60;
    fs::path dir = fs::temp_directory_path() / "lt-bench-encoder";
    fs::create_directories(dir);
    std::string ffmpeg = lt::media::find_ffmpeg().string();
    // The output name f%03d has no extension to tell ffmpeg the format, so image2 and mjpeg are
    // named outright.
    auto r = lt::platform::run_capture({ffmpeg, "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=1920x1080:rate=30", "-frames:v", "30", "-q:v", "3", "-f",
                                        "image2", "-c:v", "mjpeg", (dir / "f%03d").string()});
    if (r.code != 0) {
        std::fprintf(stderr, "frames: %s\n", r.err.c_str());
        return 1;
    }
    std::vector<std::string> frames;
    size_t bytes = 0;
    // ffmpeg numbers image sequences from 1, so the files are f001 to f030. They are held in
    // memory, which keeps disk reads out of the timed runs.
    for (int i = 1; i <= 30; ++i) {
        char n[8];
        std::snprintf(n, sizeof n, "%03d", i);
        frames.push_back(lt::read_file(dir / (std::string("f") + n)));
        bytes += frames.back().size();
    }
    std::printf("%d frames 1920x1080, JPEG avg %zu KB\n", count, bytes / frames.size() / 1024);
    // The bare pipe gets four times the frames, 240 for the default 60, since there is no encoding
    // to stretch the measurement.
    std::printf("pipe only (reader discards): %.0f frames/s\n",
                run({"/bin/sh", "-c", "cat >/dev/null"}, dir / "sink", frames, count * 4));
    struct Case {
        const char* name;
        lt::media::EncodeSettings s;
        const char* ext;
    } cases[] = {
        {"h264 fast crf 20", {"h264", false, "jpeg", "fast", 20, 30}, ".mp4"},
        {"h265 fast crf 20", {"h265", false, "jpeg", "fast", 20, 30}, ".mp4"},
        {"prores 4444", {"prores", false, "jpeg", "", 20, 30}, ".mov"},
    };
    // Every encoder gets the same JPEG frames and count, so the printed rates compare directly.
    for (const auto& c : cases) {
        fs::path out = dir / (std::string("v") + c.ext);
        double fps = run(lt::media::route_encoder_command(ffmpeg, c.s, out), out, frames, count);
        std::printf("%-20s %.1f frames/s\n", c.name, fps);
    }
    fs::remove_all(dir);
    return 0;
}
