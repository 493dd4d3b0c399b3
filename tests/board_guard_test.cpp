// A virtual board built by a process that never entered the sandbox must not
// touch the machine: no mount over /sys, no new host name.
#include "sandbox.hpp"
#include "virtual_board.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace
{

std::string mount_table()
{
    std::ifstream file("/proc/self/mountinfo");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string host_name()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

TEST(BoardOutsideTheSandbox, RefusesBeforeTouchingAnything)
{
    // Throwaway namespaces that are not the board's sandbox, so that a guard
    // that failed would change nothing of the real machine.
    const int flags = CLONE_NEWNS | CLONE_NEWUTS | (geteuid() != 0 ? CLONE_NEWUSER : 0);
    if (unshare(flags) != 0)
        GTEST_SKIP() << "no namespaces to try it in safely: " << std::strerror(errno);
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);

    ASSERT_FALSE(vboard::inside_sandbox());
    const std::string mounts = mount_table();
    const std::string name = host_name();
    try {
        vboard::VirtualBoard board;
        board.export_line("1");
        ADD_FAILURE() << "a board was built outside the sandbox";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("outside the virtual board's sandbox"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(mount_table(), mounts);
    EXPECT_EQ(host_name(), name);
}

} // namespace
