// BoardFiles: the FUSE file system that serves a BoardState on a folder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct fuse;
struct fuse_pollhandle;

namespace vboard
{

class BoardState;

// Serves a board's state as a FUSE file system mounted on a folder: the
// requests go to the state, which decides every answer; this keeps only what
// FUSE itself needs, the waits to wake. Built without FUSE (libfuse3-dev),
// it throws std::runtime_error saying so.
class BoardFiles
{
public:
    // Mounts on the folder, which must exist. Throws std::runtime_error,
    // saying why and what to do, where FUSE cannot be had.
    BoardFiles(const std::string& folder, BoardState& state);
    // Every mount bound from this one must be gone first.
    ~BoardFiles();
    BoardFiles(const BoardFiles&) = delete;
    BoardFiles& operator=(const BoardFiles&) = delete;

    // Wakes every wait on the files, each to look again at what the state
    // says; the state calls it when a wait may see something new. It only
    // hands the waking to a thread of its own, which tells the kernel about
    // every wait: the caller (the player, an edge at a time) never waits for
    // that, and changes that come while it works are one more round, as the
    // kernel merges the reports of edges faster than a reader reads.
    void wake_waiters();

    // What the FUSE requests need besides the state; public for the file
    // system's callbacks, which are plain functions.
    BoardState& state() { return state_; }
    // Keeps the newest handle of the file's waits (taking it over), through
    // which the kernel wakes every wait on the file.
    void keep_waiter(std::uint64_t handle, fuse_pollhandle* waiter);
    void forget_waiter(std::uint64_t handle);

private:
    void serve();
    void wake_until_stopped();
    // Gives the handle back to libfuse; with mutex_ held.
    void destroy_waiter(fuse_pollhandle* waiter);

    std::string folder_;
    BoardState& state_;
    struct fuse* fuse_ = nullptr;
    int stop_ = -1; // an eventfd that ends the loop
    std::thread loop_;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool wake_pending_ = false;
    bool stopping_ = false;
    std::thread waker_;

    std::mutex mutex_;
    std::map<std::uint64_t, fuse_pollhandle*> waiters_;
    // The poll handles libfuse has handed over and not yet had back: zero
    // once the board ends, or it says so and aborts, since a handle kept
    // for ever is a leak no sanitizer sees inside libfuse.
    long live_waiters_ = 0;
};

} // namespace vboard
