// The sandbox: the namespaces a board lives in, the signals relayed into
// them, and the checks that a command runs inside one.
#include "sandbox.hpp"

#include "board_paths.hpp"
#include "common/stop_signals.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vboard
{
namespace
{

// The namespaces the board's mounts, host name and processes live in.
struct Namespaces {
    ino_t mnt = 0;
    ino_t uts = 0;
    ino_t net = 0;

    static Namespaces current()
    {
        return {inode("/proc/self/ns/mnt"), inode("/proc/self/ns/uts"), inode("/proc/self/ns/net")};
    }
    static ino_t inode(const char* path)
    {
        struct stat st {
        };
        return stat(path, &st) == 0 ? st.st_ino : 0;
    }
    bool operator==(const Namespaces& o) const
    {
        return mnt == o.mnt && uts == o.uts && net == o.net;
    }
};

// Set once the sandbox is entered: the namespaces it made.
Namespaces entered;

volatile sig_atomic_t init_pid = 0;

// The terminal's Ctrl-C and Ctrl-\ reach the init by themselves, as one of
// the foreground process group. Every other signal is passed on: one sent
// to this process alone by kill(2), and the SIGHUP of a closed terminal,
// which the kernel sends to the session leader alone when that is this
// process. kill(2) may set errno, and the handler can interrupt the
// waitpid loop between its call and its errno check: errno is kept.
void relay(int signal, siginfo_t* info, void*)
{
    const int saved = errno;
    const bool keyboard = (signal == SIGINT || signal == SIGQUIT) && info->si_code == SI_KERNEL;
    if (init_pid > 0 && !keyboard)
        kill(init_pid, signal);
    errno = saved;
}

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

// The parent's whole life after the fork: relay the signals that ask a
// program to end, wait for the init, and end the way it ended.
[[noreturn]] void stay_outside(pid_t child)
{
    init_pid = child;
    struct sigaction action {
    };
    action.sa_sigaction = relay;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : stop_signals) {
        sigaction(signal, &action, nullptr);
        sigaddset(&stops, signal);
    }
    // A caller that blocked them across the fork has them relayed now.
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
    _exit(WEXITSTATUS(status));
}

} // namespace

std::string enter_sandbox()
{
    if (inside_sandbox())
        return {};
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const bool need_user_ns = uid != 0;
    const Namespaces host = Namespaces::current();

    int flags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWPID;
    if (need_user_ns)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) {
        return failure(need_user_ns
                           ? "unshare(user, mount, uts, net, pid): the kernel does not let this "
                             "user create namespaces"
                           : "unshare(mount, uts, net, pid): no CAP_SYS_ADMIN here");
    }

    if (need_user_ns) {
        // Map the caller to root inside, which grants the capabilities the
        // mounts below need, and nothing outside.
        if (!write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return failure("writing the user namespace's id maps");
    }

    // The parent holds the write end for as long as it lives; the child sees
    // it hang up if the parent died before the death signal was armed.
    int alive[2];
    if (pipe2(alive, O_CLOEXEC) != 0)
        return failure("pipe2");
    const pid_t child = fork();
    if (child < 0)
        return failure("fork into the PID namespace");
    if (child > 0) {
        close(alive[0]);
        stay_outside(child);
    }

    close(alive[1]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd parent{alive[0], POLLIN, 0};
    if (poll(&parent, 1, 0) > 0)
        _exit(1);
    close(alive[0]);

    // From here on any failure ends the init, and with it everything inside;
    // the reason goes to standard error since the caller cannot hear it.
    const auto give_up = [](const std::string& why) {
        const std::string text = "vboard: cannot set up the virtual board: " + why + "\n";
        [[maybe_unused]] const ssize_t n = write(2, text.data(), text.size());
        _exit(1);
    };

    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        give_up(failure("making the mounts private"));
    // A /proc of the new PID namespace, so that the process IDs the board
    // hands out are the ones /proc knows.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        give_up(failure("mounting a /proc of the PID namespace"));
    // A sysfs of our own network namespace, under the board's tmpfs mounts:
    // nothing the board mounts lands on the machine's own sysfs mount. The
    // kernel allows this mount only while the inherited sysfs is not yet
    // covered, so it comes before any tmpfs goes over /sys/bus and
    // /sys/class.
    if (mount("sysfs", sysfs_dir, "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        give_up(failure("mounting a private sysfs"));

    entered = Namespaces::current();
    if (entered.mnt == 0 || entered.mnt == host.mnt || entered.uts == host.uts)
        give_up("the namespaces did not change");
    return {};
}

std::string sandbox_environment()
{
    const Namespaces now = Namespaces::current();
    return std::to_string(now.mnt) + ":" + std::to_string(now.uts) + ":" + std::to_string(now.net);
}

bool join_sandbox(const char* environment)
{
    if (environment == nullptr || inside_sandbox())
        return inside_sandbox();
    // The board's inputs lie on a tmpfs over /sys/class; the real machine's
    // /sys/class is sysfs. Both must hold before anything is changed.
    struct statfs fs {
    };
    if (sandbox_environment() != environment || statfs(sys_class_dir, &fs) != 0 ||
        fs.f_type != TMPFS_MAGIC)
        return false;
    entered = Namespaces::current();
    return true;
}

bool inside_sandbox()
{
    return entered.mnt != 0 && Namespaces::current() == entered;
}

void require_sandbox(const char* who)
{
    if (!inside_sandbox())
        throw std::logic_error(std::string(who) +
                               ": refusing to run outside the virtual board's sandbox, where it "
                               "would mount over the machine's /sys and rename the machine; "
                               "call vboard::enter_sandbox() first");
}

} // namespace vboard
