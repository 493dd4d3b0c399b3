// KernfsTree: the board's files and folders as kernfs, on which the kernel's
// sysfs sits, serves them: lookup by path, listing, links, modes, open
// files, seq_file reads within the page limit, and the notifications a wait
// sees. What each node shows, stores, lists or points to is its row's
// (board_attributes.hpp).
#pragma once

#include "board_attributes.hpp"
#include "board_layout.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard
{

// Called when a program waits on the line's value with nothing to report
// (it has read the level and waits for the next edge), with the lowest event
// count of the line that any file open on it has read (every reader has seen
// the edges up to it); and when a program reads the converter's attribute
// (count 0). It must not call back in.
using ReaderListener = std::function<void(Listening, unsigned long)>;

// Each attribute keeps an event count and each open file the count it last
// read at: a wait on a file whose count is behind reports at once, and a
// fresh open starts behind. Reads are those of a seq_file, but for a
// preallocated attribute's, shown afresh by every read. The files opened on
// a node that is gone answer as a removed kernfs node's. Each of these
// answers is a row of conformance/gpio_rows.txt or adc_rows.txt, which run
// against this board and against the kernel.
//
// The folders lie as the kernel lays them out: /sys/class/gpio/gpioN,
// /sys/class/gpio/gpiochipB and /sys/bus/iio/devices/iio:deviceK are
// symbolic links to the devices' own folders under board_devices_dir
// (board_layout.hpp, which both the folders and the links come from), absolute, so that a path
// resolved through them stays reachable after a bind over the class or bus folder.
//
// It takes no lock: its owner holds one over every call.
class KernfsTree
{
public:
    explicit KernfsTree(Devices devices);

    struct Stat {
        bool directory = false;
        bool link = false; // a symbolic link, as the class and bus folders hold
        unsigned mode = 0; // permission bits
    };
    // What is at the path ("/gpio/gpio30/value"), if anything.
    std::optional<Stat> stat(std::string_view path) const;
    // The names in the folder; nothing for a path that is none.
    std::optional<std::vector<std::string>> list(std::string_view path) const;
    // Where the symbolic link at the path points; nothing for a path that is
    // none.
    std::optional<std::string> link(std::string_view path) const;

    // The file requests, each returning 0 or an errno.
    int open(std::string_view path, bool read, bool write, std::uint64_t& handle);
    void release(std::uint64_t handle);
    int read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text);
    // A write to a sysfs attribute takes at most one page, as kernfs takes
    // it (a longer write is short), and the attribute reads the bytes as a
    // C string: up to the first NUL. The board's own files take every
    // byte. `taken` says how many were.
    static constexpr std::size_t page_size = 4096;
    int write(std::uint64_t handle, std::string_view text, std::size_t* taken = nullptr);
    // The events a wait on the file sees now.
    unsigned poll(std::uint64_t handle);

    void listen_to_readers(ReaderListener listener) { readers_ = std::move(listener); }
    // Every later write to the file fails with the error, as a driver or a
    // security module may make it.
    void fail_writes(Node file, int error) { failing_[file] = error; }

private:
    struct SeqFile {
        std::size_t read_pos = 0; // where the last read stopped
        bool shown = false;       // the attribute's one record is in `text`
        Shown text;
        std::size_t from = 0; // what of `text` is still to be read
    };
    struct OpenFile {
        Node node;
        int index = -1;               // of the chip or IIO device; the line's number
        unsigned long generation = 0; // of the line or the converter
        unsigned long event = 0;      // the attribute's count at its last show
        SeqFile seq;
    };

    std::optional<Place> find(std::string_view path) const;
    std::optional<Place> find_device(const std::vector<DeviceFolder>& layout,
                                     std::vector<std::string_view> parts) const;
    bool stale(const OpenFile& file) const;
    unsigned long events(const OpenFile& file) const;
    int show(OpenFile& file);

    Devices devices_;
    ReaderListener readers_;
    std::map<std::uint64_t, OpenFile> open_;
    std::uint64_t next_handle_ = 1;
    std::map<Node, int> failing_;
};

} // namespace vboard
