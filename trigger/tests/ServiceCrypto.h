// The service's side of the device key pairs in tests: texts encrypted for a
// PEM public key by peer/rsa_oaep.py, an RSA-OAEP encoder of its own.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"

namespace trigger_test {

using tov_shared::testing_support::readAll;
using tov_shared::testing_support::TempDir;
using tov_shared::testing_support::writeText;


// The service's encryption of texts for a PEM public key, one base64
// ciphertext per text. Empty on failure.
inline std::vector<std::string> serviceEncrypt(const std::string& pem, const std::vector<std::string>& texts) {
    TempDir dir;
    const std::string pemFile = dir / "key.pem";
    const std::string outFile = dir / "cipher.txt";
    writeText(pemFile, pem);
    std::vector<std::string> words{"python3", std::string(PROJECT_SOURCE_DIR) + "/trigger/tests/peer/rsa_oaep.py", "--pem",
                                   pemFile};
    words.insert(words.end(), texts.begin(), texts.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return {};
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<std::string> out;
    std::istringstream lines(readAll(outFile));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    if (out.size() != texts.size()) return {};
    return out;
}

}  // namespace trigger_test
