// Runs the built agent program as a process from a throw-away installation
// folder, always inside a network namespace of its own, so nothing it scans or
// announces reaches the machine's network.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef AGENT_EXECUTABLE
#error "AGENT_EXECUTABLE must name the built agent program"
#endif

namespace agent_test {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

inline size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Logging to the console only, which the process's standard output captures.
const char* const DEFAULT_CONFIG =
    "[logging]\n"
    "console=true\n"
    "file=false\n"
    "level=INFO\n";

// A temporary installation: the executable, its application folder and a
// configuration file. Removed with everything in it when the object goes.
class AgentInstall {
public:
    AgentInstall() {
        char model[] = "/tmp/vessolin-agent-XXXXXX";
        if (!::mkdtemp(model)) throw std::runtime_error("mkdtemp failed");
        dir = model;
        exe = dir + "/vessolin.connector";
        appDir = dir + "/vessolinapp";
        lockPath = appDir + "/.vessolin.lock";
        std::filesystem::copy_file(AGENT_EXECUTABLE, exe);
        ::chmod(exe.c_str(), 0755);
        std::filesystem::create_directory(appDir);
        writeText(dir + "/.vessolin-config", DEFAULT_CONFIG, 0600);
    }
    ~AgentInstall() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    AgentInstall(const AgentInstall&) = delete;
    AgentInstall& operator=(const AgentInstall&) = delete;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    std::string exe;
    std::string appDir;
    std::string lockPath;
};

// One run of the agent. Standard output and error go to a file in the
// installation folder. A process still running when the object goes is killed.
class AgentProcess {
public:
    // extraEnv: "NAME=value" entries that replace or join the environment.
    AgentProcess(const AgentInstall& install, const std::vector<std::string>& args,
                 const std::string& outputName = "agent.out",
                 const std::vector<std::string>& extraEnv = {})
        : outputPath_(install.path(outputName)) {
        std::vector<std::string> words{install.exe};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const auto& x : extraEnv)
                replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        const int out = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) throw std::runtime_error("cannot create " + outputPath_);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here on.
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(126);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        if (pid_ < 0) throw std::runtime_error("fork failed");
    }

    ~AgentProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return readText(outputPath_); }

    // The raw wait status once the process has ended, or -1 after the time-out.
    int waitExit(std::chrono::milliseconds timeout) {
        if (reaped_) return status_;
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = status;
                return status_;
            }
            if (r < 0) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }

    // Waits until the output holds the text; false after the time-out or
    // when the process ended without writing it.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            if (output().find(text) != std::string::npos) return true;
            if (!running()) return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    // Waits until the process has installed a handler for the signal, so the
    // signal reaches the program rather than its default action.
    bool waitForHandler(int signal, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            if (catches(signal)) return true;
            if (!running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    bool running() {
        if (reaped_) return false;
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            return false;
        }
        return r == 0;
    }

private:
    bool catches(int signal) const {
        std::istringstream status(readText("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (mask >> (signal - 1)) & 1ULL;
        }
        return false;
    }

    std::string outputPath_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// The status the updater sees: the exit status, or -1 for a signalled end.
inline int exitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace agent_test
