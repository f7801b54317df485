#pragma once
// A file system of a few kilobytes (tmpfs) mounted on a fresh folder, for
// tests of what a full disk does. Mounting needs the right to (root, as in
// the fresh CI root); without it available() is false and the test skips.
// Header-only.
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/testing.h"

namespace lt::testing {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes) : mount_point_(holder_.path() / "disk") {
        std::filesystem::create_directories(mount_point_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
        mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }
    ~SmallDisk() {
        // Detached, so a file still open somewhere does not keep it busy.
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool available() const { return mounted_; }
    // Takes up all the room that is left with one file, "filler".
    void fill() const {
        std::FILE* f = std::fopen((mount_point_ / "filler").c_str(), "ab");
        if (!f) return;
        const std::string block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    // Why it could not be mounted.
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return mount_point_; }
    std::filesystem::path operator/(const std::string& name) const { return mount_point_ / name; }

private:
    TempDir holder_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace lt::testing
