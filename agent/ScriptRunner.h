// The one way to run the application's utility script tovutil.sh for an
// account (folders, resources and health commands). Only commands of that
// script run, each as an argument vector without a shell, under the process's
// own identity and one at a time in the whole process; the caller learns when
// it ran so that it can limit how often.
//
// These are the share list's script operations (DesktopShares::runHelperScript
// and its companions); the share list forwards to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/FileTools.h"

namespace tov_shared {

class User;

class ScriptRunner {
public:
    ScriptRunner() = delete;

    static constexpr const char* DEFAULT_FOLDERS_COMMAND = "tovutil.sh folders pc";
    static constexpr const char* DEFAULT_RESOURCES_COMMAND = "tovutil.sh resources";
    static constexpr const char* HEALTH_COMMAND = "tovutil.sh health";

    // Serialises every script run of the process; a leaf (a script run
    // never starts another).
    static std::mutex mtx;

    // Runs command for user (null: the name "default"). A command that is not
    // the utility script's is replaced by defaultCommand for this run; the
    // settings and the configuration file are left alone. lastRun receives the current UTC time in
    // microseconds, also when the run failed. With a user, the calling thread
    // ends as that user. Never throws.
    static void runHelperScript(User* user, std::string& command, std::atomic<int64_t>& lastRun,
                                const std::string& defaultCommand);
    // Whether command names the utility script: first seven characters
    // "tovutil" in any letter case, and no "/" in its first word.
    static bool isAcceptedCommand(const std::string& command);
    // Stores the default folders and resources commands in the settings.
    static void setDefaultScriptCommands();
    // The argument vector: the script in the application folder, the further
    // words of command, then "user=" and the name; no word is ever parsed by a
    // shell. Empty (no words) for a blank command.
    static std::vector<std::string> buildScriptCommand(const std::string& command,
                                                       const std::string& userName);
};

}  // namespace tov_shared
