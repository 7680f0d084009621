/*
 * Turns a command text into an argument vector and runs it while holding one process-wide mutex.
 * runHelperScript first swaps an empty or refused command for the default, then reverts the user's
 * identity, builds the words and runs them; the script's output and result are not used. After
 * releasing the lock it takes the user's identity on again and stamps the time, whether the run
 * worked or threw.
 */
#include "agent/ScriptRunner.h"


#include <cctype>
#include <sstream>

#include "common/TimeTools.h"
#include "common/User.h"
#include "common/ZLog.h"
#include "config/CfgSettings.h"
#include "config/DataHandler.h"

namespace tov_shared {

std::mutex ScriptRunner::mtx;

namespace {

// Lower case, because isAcceptedCommand lowers only the command's side of the comparison.
const std::string kScriptName = "tovutil";

// Only a space separates words, runs of spaces give no empty words, and quotes have no meaning:
// "tovutil.sh folders pc" gives three words.
std::vector<std::string> splitWords(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    for (char c : command) {
        if (c == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

}  // namespace

bool ScriptRunner::isAcceptedCommand(const std::string& command) {
    if (command.size() < kScriptName.size()) return false;
    // A leading space is refused here, since the comparison starts at the command's first
    // character.
    for (size_t i = 0; i < kScriptName.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(command[i])) != kScriptName[i]) return false;
    }
    // The script is looked up in the application folder only: a first word
    // with a "/" could name a file elsewhere.
    const std::vector<std::string> words = splitWords(command);
    return !words.empty() && words.front().find('/') == std::string::npos;
}

void ScriptRunner::setDefaultScriptCommands() {
    CfgSettings* settings = DataHandler::getSettings();
    settings->setScript(DEFAULT_FOLDERS_COMMAND);
    settings->setResourceScript(DEFAULT_RESOURCES_COMMAND);
}

std::vector<std::string> ScriptRunner::buildScriptCommand(const std::string& command,
                                                          const std::string& userName) {
    std::vector<std::string> words = splitWords(command);
    if (words.empty()) return words;
    words.front() = FileTools::getAppPath() + "/" + words.front();
    // Appended after the splitting, so a full name with spaces stays a single argument.
    words.push_back("user=" + userName);
    return words;
}

void ScriptRunner::runHelperScript(User* user, std::string& command, std::atomic<int64_t>& lastRun,
                                   const std::string& defaultCommand) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        try {
            // This run falls back to the default; the settings and the file
            // stay as the administrator left them (a reader never writes).
            // An empty setting is a fresh installation's: it asks for the
            // default and is no refusal.
            if (command.empty()) {
                command = defaultCommand;
            } else if (!isAcceptedCommand(command)) {
                ZLOG_WARNING << "Refusing script command \"" << command << "\", using \""
                             << defaultCommand << "\"";
                command = defaultCommand;
            }
            std::string name = "default";
            if (user) {
                // Must precede the run, so that the script starts under the process's identity;
                // the user reaches it only as a name.
                user->revertIdentity();
                name = user->getFullName();
            }
            const std::vector<std::string> words = buildScriptCommand(command, name);
            if (!words.empty()) {
                CommandLine line(words.front());
                for (size_t i = 1; i < words.size(); ++i) line.arg(words[i]);
                char buffer[4096];
                FileTools::runCommand(line, buffer, sizeof(buffer), nullptr, std::string());
            }
        } catch (const std::exception& e) {
            ZLOG_DEBUG1 << "Script command failed: " << e.what();
        } catch (...) {
            ZLOG_DEBUG1 << "Script command failed";
        }
    }
    // Outside the try block, so the thread gets the user's identity back after a failed run as
    // well.
    if (user) user->impersonate();
    lastRun = TimeTools::nowMicros();
}

}  // namespace tov_shared
