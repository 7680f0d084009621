// Real Samba servers for the network tests: smbd (and nmbd) of the system
// with a generated configuration whose lock, state, cache, log and private
// folders live in a folder of the test's own. Meant for a forked test body
// that has entered a network namespace of its own (enterNamespace), so smbd
// takes the default port 445 there and NetBIOS broadcasts stay inside.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/tests/ChildProcess.h"
#include "common/tests/TestSupport.h"

namespace tov_shared {
namespace testing_support {

// Runs a fixed test command line; its exit status.
inline int shell(const std::string& command) { return std::system(command.c_str()); }

// The calling process moves to a new network namespace with loopback up.
inline bool enterNamespace() {
    return ::unshare(CLONE_NEWNET) == 0 && shell("ip link set lo up") == 0;
}

inline bool canConnect(const std::string& address, unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address(address), port}, ec);
    return !ec;
}

// A second network namespace joined to this one by a veth pair: here
// "vnt0" with 10.213.7.1/24, there "vnt1" with 10.213.7.2/24. It lives as
// long as the object (a sleeping process holds it).
class PeerNamespace {
public:
    static constexpr const char* LOCAL_ADDRESS = "10.213.7.1";
    static constexpr const char* PEER_ADDRESS = "10.213.7.2";

    PeerNamespace() {
        ChildOptions options;
        options.namespaces = CLONE_NEWNET;
        holder.reset(new ChildProcess({"/bin/sleep", "600"}, options));
        const std::string pid = std::to_string(holder->pid());
        // The holder must have entered its namespace before the link moves.
        const std::string own = readLink("/proc/self/ns/net");
        waitUntil([&] {
            const std::string ns = readLink("/proc/" + pid + "/ns/net");
            return !ns.empty() && ns != own;
        }, std::chrono::seconds(10));
        ready = shell("ip link add vnt0 type veth peer name vnt1") == 0 &&
                shell("ip addr add 10.213.7.1/24 dev vnt0") == 0 && shell("ip link set vnt0 up") == 0 &&
                shell("ip link set vnt1 netns " + pid) == 0 &&
                shell("nsenter -t " + pid + " -n ip addr add 10.213.7.2/24 dev vnt1") == 0 &&
                shell("nsenter -t " + pid + " -n ip link set vnt1 up") == 0 &&
                shell("nsenter -t " + pid + " -n ip link set lo up") == 0;
    }

    bool isReady() const { return ready; }
    std::string pid() const { return std::to_string(holder->pid()); }

private:
    static std::string readLink(const std::string& path) {
        char buf[256];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    std::unique_ptr<ChildProcess> holder;
    bool ready = false;
};

// An installation folder with its application folder, which the process's
// paths point at while the object lives, for arp-scan and mount.cifs.
class InstallFolder {
public:
    InstallFolder() {
        ::chmod(dir.path.c_str(), 0755);
        ::mkdir((dir / "app").c_str(), 0755);
        useAppFolder(dir / "app");
    }
    ~InstallFolder() { FileTools::clearPaths(); }

    std::string path() const { return dir.path; }
    std::string operator/(const std::string& name) const { return dir / name; }
    void addScript(const std::string& name, const std::string& text, mode_t mode = 0755) {
        writeText(dir / name, text, mode);
    }
    // An arp-scan that never ends on its own; each run appends its pid to
    // the file whose path it returns.
    std::string addStuckArpScan() {
        const std::string runs = dir / "arp-scan-runs";
        addScript("arp-scan", "#!/bin/sh\necho $$ >> '" + runs + "'\nexec sleep 600\n");
        return runs;
    }
    // A copy of a system program (a link would be refused).
    bool addCopy(const std::string& name, const std::string& program) {
        return shell("cp " + program + " " + (dir / name)) == 0 && ::chmod((dir / name).c_str(), 0755) == 0;
    }

private:
    TempDir dir;
};

struct SambaOptions {
    std::string interfaces = "lo";
    std::string netbiosName = "TESTSRV";
    std::string workgroup = "TESTGRP";
    // Run inside this namespace holder's network namespace ("" for here).
    std::string namespacePid;
    bool smbd = true;
    bool nmbd = false;
    // vtest_alice's Samba password.
    std::string password = "Samba-Pass-7";
};

// nmbd alone in the peer namespace, as PEERSRV of the workgroup PEERGRP.
inline SambaOptions peerNameServer(const PeerNamespace& peer) {
    SambaOptions options;
    options.interfaces = "vnt1";
    options.netbiosName = "PEERSRV";
    options.workgroup = "PEERGRP";
    options.namespacePid = peer.pid();
    options.smbd = false;
    options.nmbd = true;
    return options;
}

// Waits (bounded) until the peer's nmbd answers a name status query and,
// its name registered, a query for the name.
inline bool peerNameServerAnswers() {
    return waitUntil([] {
        return shell("nmblookup -A 10.213.7.2 2>&1 | grep -q PEERSRV") == 0 &&
               shell("nmblookup PEERSRV >/dev/null 2>&1") == 0;
    }, std::chrono::seconds(40));
}

// A PID namespace of its own for the daemons of one peer: smbd starts
// samba-dcerpcd and its rpcd_* helpers on demand, and they outlive smbd and
// leave its process group. Whatever runs inside ends with the namespace's
// first process, a sleeping holder, when the object goes.
class PidNamespace {
public:
    explicit PidNamespace(const std::string& folder) {
        const std::string ready = folder + "/pid-namespace-ready";
        holder.reset(new ChildProcess({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                                       "touch '" + ready + "' && exec /bin/sleep 3600"}));
        // Entered only once the holder is its first process: the namespace
        // ends when that one does.
        started = waitUntil([&] { return pathExists(ready); }, std::chrono::seconds(30));
    }

    bool isStarted() const { return started; }
    // The words that run a program inside.
    std::vector<std::string> enter() const {
        return {"/usr/bin/nsenter", "--pid=/proc/" + std::to_string(holder->pid()) + "/ns/pid_for_children", "--"};
    }

private:
    std::unique_ptr<ChildProcess> holder;
    bool started = false;
};

// smbd with the shares "pub" (guest), "priv" (vtest_alice only) and the
// hidden "admin$", all on the folder share(); nmbd when asked. PASSWORD is
// the default of SambaOptions::password. Both run in a PID namespace of the
// peer's own, so nothing they start stays after the peer.
class SambaPeer {
public:
    static constexpr const char* USER = "vtest_alice";
    static constexpr const char* PASSWORD = "Samba-Pass-7";

    explicit SambaPeer(const SambaOptions& options = SambaOptions()) : processes(dir.path) {
        ::chmod(dir.path.c_str(), 0755);
        if (!processes.isStarted()) return;
        for (const char* sub : {"share", "private", "lock", "state", "cache", "log", "pid", "ncalrpc"})
            ::mkdir((dir / sub).c_str(), 0755);
        ::chmod((dir / "private").c_str(), 0700);
        writeText(dir / "smb.conf", config(options));
        if (options.smbd) {
            FILE* in = ::popen(("smbpasswd -c " + (dir / "smb.conf") + " -s -a " + USER + " >/dev/null 2>&1").c_str(), "w");
            if (in) {
                std::fprintf(in, "%s\n%s\n", options.password.c_str(), options.password.c_str());
                ::pclose(in);
            }
            smbd = start("/usr/sbin/smbd", options, "smbd.out");
            const std::string pid = options.namespacePid;
            started = waitUntil([&pid] {
                return pid.empty() ? canConnect("127.0.0.1", 445)
                                   : shell("nsenter -t " + pid + " -n /usr/bin/smbclient -N -g -L 127.0.0.1 >/dev/null 2>&1") == 0;
            }, std::chrono::seconds(20));
        }
        if (options.nmbd) {
            nmbd = start("/usr/sbin/nmbd", options, "nmbd.out");
            // Whether it answers yet is for the test to poll.
            started = nmbd->running();
        }
    }

    bool isStarted() const { return started; }
    std::string share() const { return dir / "share"; }
    std::string folder() const { return dir.path; }
    std::string log() const {
        std::string out;
        if (smbd) out += smbd->output();
        if (nmbd) out += nmbd->output();
        return out;
    }

private:
    std::string config(const SambaOptions& o) const {
        const std::string d = dir.path;
        return "[global]\n"
               "interfaces = " + o.interfaces + "\n"
               "bind interfaces only = yes\n"
               "netbios name = " + o.netbiosName + "\n"
               "workgroup = " + o.workgroup + "\n"
               "server role = standalone server\n"
               "private dir = " + d + "/private\n"
               "lock directory = " + d + "/lock\n"
               "state directory = " + d + "/state\n"
               "cache directory = " + d + "/cache\n"
               "pid directory = " + d + "/pid\n"
               "ncalrpc dir = " + d + "/ncalrpc\n"
               "log file = " + d + "/log/%m.log\n"
               "passdb backend = tdbsam:" + d + "/private/passdb.tdb\n"
               "usershare path =\n"
               "map to guest = Bad User\n"
               "load printers = no\n"
               "disable spoolss = yes\n"
               "[pub]\npath = " + d + "/share\nguest ok = yes\nread only = yes\n"
               "[priv]\npath = " + d + "/share\nvalid users = " + USER + "\nread only = yes\n"
               "[admin$]\npath = " + d + "/share\nguest ok = yes\n";
    }

    std::unique_ptr<ChildProcess> start(const std::string& program, const SambaOptions& o,
                                        const std::string& output) {
        std::vector<std::string> words = processes.enter();
        if (!o.namespacePid.empty())
            for (const std::string& w : {std::string("/usr/bin/nsenter"), std::string("-t"), o.namespacePid,
                                         std::string("-n")})
                words.push_back(w);
        for (const std::string& w : {program, std::string("-F"), std::string("--no-process-group"),
                                     std::string("--debug-stdout"), std::string("-d1"),
                                     std::string("-s"), dir / "smb.conf"})
            words.push_back(w);
        ChildOptions options;
        options.outputPath = dir / output;
        return std::unique_ptr<ChildProcess>(new ChildProcess(words, options));
    }

    TempDir dir;
    // Ends after the daemons, taking what they left with it.
    PidNamespace processes;
    std::unique_ptr<ChildProcess> smbd;
    std::unique_ptr<ChildProcess> nmbd;
    bool started = false;
};

// A mount.cifs stand-in for kernels without cifs: it records each run (the
// network location, a line in "mount-runs" beside the script), logs in to the
// share with the credential file it was given (smbclient, so smbd itself
// accepts or refuses, as for the kernel's mount), and binds the folder smbd
// serves onto the mount point. For a process in a private mount namespace.
inline std::string bindingMountScript(const std::string& servedFolder) {
    return "#!/bin/sh\n"
           "echo \"$1\" >> \"$(dirname \"$0\")/mount-runs\"\n"
           "cred=\"${4##*credentials=}\"\n"
           "if grep -qx 'username=' \"$cred\"; then auth=-N; else auth=\"-A$cred\"; fi\n"
           "out=$(/usr/bin/smbclient \"$1\" \"$auth\" -c ls 2>&1) || {\n"
           "  case \"$out\" in\n"
           "    *BAD_NETWORK_NAME*) echo 'mount error(2): No such file or directory';;\n"
           "    *) echo 'mount error(13): Permission denied';;\n"
           "  esac\n"
           "  exit 32\n"
           "}\n"
           "exec /bin/mount --bind '" + servedFolder + "' \"$2\"\n";
}

}  // namespace testing_support
}  // namespace tov_shared
