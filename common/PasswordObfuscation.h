// Reversible, keyless obfuscation of the passwords that the configuration
// file stores, so that they cannot be read at a glance. This is no
// encryption: anyone with this code decodes them, which is what lets the
// agent and the updater read one file. The file's owner-only permissions are
// what protects them.
//
// Current form: "OaX4" followed by two lower-case hex digits per scrambled
// byte; the empty password is "OaX4" alone. Texts without a marker are plain
// passwords and come back unchanged.
#pragma once

#include <string>

namespace tov_shared {

class PasswordObfuscation {
public:
    PasswordObfuscation() = delete;

    static std::string obfuscate(const std::string& text);
    // "OaX4" texts are decoded up to the first NUL byte among the decoded
    // bytes. The earlier "OBF:" and "O7ej" forms, and "OaX4" texts that this
    // code did not write, are returned unchanged: their scrambling is not
    // known, and keeping the text keeps the stored password for a later
    // decoder instead of losing it on the next write of the file.
    static std::string deobfuscate(const std::string& text);
};

}  // namespace tov_shared
