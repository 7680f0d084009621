// One program a test runs as a child process: started from an argument
// vector (no shell unless the test names one), in a process group of its own
// and, when asked, inside fresh network (and mount) namespaces; its output
// captured in a file the test reads; bounded waits for a text, for a signal
// handler and for the end. The group is killed and the child reaped when the
// object goes. An ended child stays a zombie until then, so its process group
// id cannot pass to another process meanwhile.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/OwnProcesses.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace testing_support {

struct ChildOptions {
    // Standard output and error go to this file (made or emptied); "" keeps
    // the test's own.
    std::string outputPath;
    // "NAME=value" entries that replace or join the environment; with
    // clearEnvironment, the whole environment.
    std::vector<std::string> env;
    bool clearEnvironment = false;
    // CLONE_NEWNET, CLONE_NEWNS: the child unshares them before it runs the
    // program (mounts then made private); in a new network namespace it
    // brings loopback up unless told not to.
    int namespaces = 0;
    bool loopbackUp = true;
};

// Exit statuses of a child that could not reach the program.
constexpr int CHILD_NAMESPACE_REFUSED = 126;
constexpr int CHILD_EXEC_FAILED = 127;

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& words, const ChildOptions& options = ChildOptions())
        : outputPath_(options.outputPath) {
        if (words.empty()) throw std::invalid_argument("no program");
        std::vector<char*> argv;
        for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        const std::vector<std::string> env = environment(options);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        // Found before the fork: only async-signal-safe calls in the child.
        const std::string program = resolve(words.front(), env);

        int out = -1;
        if (!outputPath_.empty()) {
            out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0) throw std::runtime_error("cannot create " + outputPath_);
        }
        const int namespaces = options.namespaces;
        const bool loopback = options.loopbackUp;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (namespaces != 0) {
                if (::unshare(namespaces) != 0) ::_exit(CHILD_NAMESPACE_REFUSED);
                if ((namespaces & CLONE_NEWNS) && !privateMounts()) ::_exit(CHILD_NAMESPACE_REFUSED);
                if ((namespaces & CLONE_NEWNET) && loopback && !loopbackUp()) ::_exit(CHILD_NAMESPACE_REFUSED);
            }
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(CHILD_EXEC_FAILED);
        }
        if (out >= 0) ::close(out);
        if (pid_ < 0) throw std::runtime_error("fork failed");
        // Also from here, so a kill of the group right after the fork finds it.
        ::setpgid(pid_, pid_);
    }

    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& outputPath() const { return outputPath_; }
    std::string output() const { return outputPath_.empty() ? std::string() : readAll(outputPath_); }

    // Whether the program still runs (an ended one is noted, not yet reaped).
    bool running() {
        if (ended_ || reaped_) return false;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        if (info.si_pid != pid_) return true;
        ended_ = true;
        status_ = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                              : (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
        return false;
    }

    // The raw wait status once the program has ended, or -1 after the time-out.
    int waitExit(std::chrono::milliseconds timeout) {
        if (!waitUntil([&] { return !running(); }, timeout)) return -1;
        return status_;
    }

    // The exit status (-1 for an end by a signal), or -2 after the time-out.
    int waitExitCode(std::chrono::milliseconds timeout) {
        const int status = waitExit(timeout);
        if (status == -1) return -2;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits until the output holds the text; false after the time-out or when
    // the program ended without writing it.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout) {
        waitUntil([&] { return output().find(text) != std::string::npos || !running(); }, timeout);
        return output().find(text) != std::string::npos;
    }

    // Waits until the program has installed a handler for the signal, so the
    // signal reaches the program rather than its default action.
    bool waitForHandler(int signal, std::chrono::milliseconds timeout) {
        return waitUntil([&] { return running() && catches(signal); }, timeout);
    }

    // Sends the signal to the program alone (not its group).
    void signal(int number) {
        if (running()) ::kill(pid_, number);
    }

    // SIGTERM, then the exit status; -1 for an end by a signal, -2 when it did
    // not end within the time-out.
    int terminate(std::chrono::milliseconds timeout) {
        signal(SIGTERM);
        return waitExitCode(timeout);
    }

    // Kills the whole process group and reaps the program.
    void kill() {
        // Never kill(-1) or kill(0): a failed fork leaves no child.
        if (pid_ <= 0 || reaped_) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_ && !ended_) {
            ended_ = true;
            status_ = status;
        }
        reaped_ = true;
    }

private:
    static std::vector<std::string> environment(const ChildOptions& options) {
        std::vector<std::string> env;
        if (!options.clearEnvironment) {
            for (char** e = environ; *e; ++e) {
                const std::string entry = *e;
                bool replaced = false;
                for (const auto& x : options.env)
                    replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
                if (!replaced) env.push_back(entry);
            }
        }
        env.insert(env.end(), options.env.begin(), options.env.end());
        // Even a cleared environment keeps the mark of the test that started it.
        const std::string owner = ownerEntry();
        if (options.clearEnvironment && !owner.empty()) env.push_back(owner);
        return env;
    }

    // The program's file: as given when it names a path, else the first
    // executable of that name on the PATH of its environment.
    static std::string resolve(const std::string& name, const std::vector<std::string>& env) {
        if (name.find('/') != std::string::npos) return name;
        std::string path = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
        for (const auto& e : env)
            if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
        std::istringstream folders(path);
        for (std::string folder; std::getline(folders, folder, ':');) {
            const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return name;
    }

    // In the child, before exec (system calls only): nothing mounted from
    // here reaches the machine's namespace.
    static bool privateMounts() { return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; }
    static bool loopbackUp() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ifreq request{};
        request.ifr_name[0] = 'l';
        request.ifr_name[1] = 'o';
        bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
        return up;
    }

    bool catches(int signal) const {
        std::istringstream status(readAll("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (mask >> (signal - 1)) & 1ULL;
        }
        return false;
    }

    std::string outputPath_;
    pid_t pid_ = -1;
    bool ended_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace testing_support
}  // namespace tov_shared
