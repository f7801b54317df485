#pragma once
// Closing a descriptor off the caller's thread. The last close of a file
// that has just been replaced by a rename frees the old file's blocks, which
// on ext4 costs several milliseconds per photo-sized file, longer than
// writing its replacement; a batch of photo writes hands those closes to one
// background thread and goes on.
namespace lt {

// Closes `fd` on the background thread (started on first use). When many
// closes are waiting already, waits until there is room, so a fast writer
// never holds more than a few old files open.
void close_in_background(int fd);
// Returns once every descriptor handed over before the call is closed.
void wait_for_background_closes();

}  // namespace lt
