// Runs the built agent program as a process from a throw-away installation
// folder, always inside a network namespace of its own, so nothing it scans or
// announces reaches the machine's network.
#pragma once

#include <sched.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/tests/ChildProcess.h"
#include "common/tests/Installation.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"

namespace agent_test {

using tov_shared::testing_support::ChildOptions;
using tov_shared::testing_support::ChildProcess;
using tov_shared::testing_support::countOf;
using tov_shared::testing_support::readText;
using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::writeText;

// Logging to the console only, which the process's standard output captures.
const char* const DEFAULT_CONFIG =
    "[logging]\n"
    "console=true\n"
    "file=false\n"
    "level=INFO\n";

// The console logging above, with the administration listeners on ports
// 18080 and 18443.
const char* const PORTS_CONFIG =
    "[logging]\n"
    "console=true\n"
    "file=false\n"
    "level=INFO\n"
    "[vessolin]\n"
    "port=18080\n"
    "ssl-port=18443\n";

// A temporary installation (the common layout) holding the built agent and a
// configuration file.
class AgentInstall : public tov_shared::testing_support::Installation {
public:
    AgentInstall() : exe(agentPath), lockPath(appDir + "/.vessolin.lock") {
        addAgent(AGENT_EXECUTABLE);
        writeText(dir + "/.vessolin-config", DEFAULT_CONFIG, 0600);
    }

    std::string exe;
    std::string lockPath;
};

// One run of the agent, in a network namespace whose loopback stays down.
// Standard output and error go to a file in the installation folder. A
// process still running when the object goes is killed with its group.
class AgentProcess : public ChildProcess {
public:
    // extraEnv: "NAME=value" entries that replace or join the environment.
    AgentProcess(const AgentInstall& install, const std::vector<std::string>& args,
                 const std::string& outputName = "agent.out",
                 const std::vector<std::string>& extraEnv = {})
        : ChildProcess(words(install, args), options(install.path(outputName), extraEnv)) {}

private:
    static std::vector<std::string> words(const AgentInstall& install, const std::vector<std::string>& args) {
        std::vector<std::string> all{install.exe};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    static ChildOptions options(const std::string& output, const std::vector<std::string>& env) {
        ChildOptions o;
        o.outputPath = output;
        o.env = env;
        o.namespaces = CLONE_NEWNET;
        o.loopbackUp = false;
        return o;
    }
};

// The status the updater sees: the exit status, or -1 for a signalled end.
inline int exitStatusOf(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }

}  // namespace agent_test
