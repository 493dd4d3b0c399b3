#include "sandbox.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace vboard
{
namespace
{

std::string failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool write_file(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

} // namespace

std::string enter_sandbox()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const bool need_user_ns = uid != 0;

    int flags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET;
    if (need_user_ns)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) {
        return failure(need_user_ns
                           ? "unshare(user, mount, uts, net): the kernel does not let this user "
                             "create namespaces"
                           : "unshare(mount, uts, net): no CAP_SYS_ADMIN here");
    }

    if (need_user_ns) {
        // Map the caller to root inside, which grants the capabilities the
        // mounts below need, and nothing outside.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return failure("writing the user namespace's id maps");
    }

    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("making the mounts private");

    // A sysfs of our own network namespace: it shows the network devices the
    // board creates for its sysfs-backed GPIO line. The kernel allows this
    // mount only while the inherited sysfs is not yet covered, so it comes
    // before any tmpfs goes over /sys/bus and /sys/class.
    if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return failure("mounting a private sysfs");

    return {};
}

} // namespace vboard
