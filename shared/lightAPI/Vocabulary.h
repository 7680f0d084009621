// The control protocol's three fixed vocabularies: the command types the
// service sends (Cmd), the statuses the agent answers with (Rsp) and the
// error types that classify a failure (ErrorType). Each member is a
// namespace-level constant built before main; lookups by name are exact and
// throw invalid_argument_exception when nothing matches.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace tov_shared {

class Cmd {
public:
    Cmd() = default;
    Cmd(const std::string& name, int32_t code) : name(name), code(code) {}

    std::string getName() const { return name; }
    // Throws invalid_argument_exception "No Cmd matches: <name>".
    static Cmd fromName(const std::string& name);

    std::string name;
    int32_t code = 0;
};

class Rsp {
public:
    Rsp() = default;
    Rsp(const std::string& name, const std::string& text) : name(name), text(text) {}

    std::string getName() const { return name; }
    // Never on the wire nor in the log.
    std::string getText() const { return text; }
    // Throws invalid_argument_exception "No Rsp matches: <name>".
    static Rsp fromName(const std::string& name);

private:
    std::string name;
    std::string text;
};

class ErrorType {
public:
    ErrorType() = default;
    ErrorType(const std::string& name, const std::string& message, const std::string& code)
        : texts(std::make_shared<const Texts>(Texts{name, message, code})) {}

    const std::string& getName() const { return texts ? texts->name : none(); }
    const std::string& getMessage() const { return texts ? texts->message : none(); }
    // The category word the service receives as "errorCode".
    const std::string& getCode() const { return texts ? texts->code : none(); }
    // "" and "NOT_SET" give ERROR_TYPE_NOT_SET, "AUTH_REQUIRED" the
    // authorisation entry; otherwise the constant of that exact name. Throws
    // invalid_argument_exception "No ErrorType matches: <text>".
    static ErrorType fromString(const std::string& text);

private:
    struct Texts {
        std::string name;
        std::string message;
        std::string code;
    };
    static const std::string& none() {
        static const std::string empty;
        return empty;
    }
    // Never changed once made: a copy, one in every description, shares
    // the texts instead of allocating them again.
    std::shared_ptr<const Texts> texts;
};

bool operator==(const ErrorType& a, const ErrorType& b);

inline std::ostream& operator<<(std::ostream& os, const Cmd& cmd) { return os << cmd.name; }
inline std::ostream& operator<<(std::ostream& os, const Rsp& rsp) { return os << rsp.getName(); }
inline std::ostream& operator<<(std::ostream& os, const ErrorType& type) {
    return os << type.getName();
}

extern const Cmd sGET_CHILDREN;
extern const Cmd sGET_RESOURCE;
extern const Cmd sGET_INFO;
extern const Cmd sGET_AUTHENTICATE;
extern const Cmd sSET_PASSWORD;
extern const Cmd sSEARCH_START;
extern const Cmd sSEARCH_UPDATE;
extern const Cmd sRESOURCE_AUTHORIZE;
extern const Cmd sGET_SHARE_INFO;
extern const Cmd sADD_RESOURCE;
extern const Cmd sADD_DIRECTORY;
extern const Cmd sUPDATE_RESOURCE;
extern const Cmd sDELETE_RESOURCE;
extern const Cmd sCOPY_RESOURCE;
extern const Cmd sMOVE_RESOURCE;
extern const Cmd sGET_REVISION_LIST;
extern const Cmd sMONITOR_UPDATE;
extern const Cmd sDATA_MONITOR_UPDATE;
extern const Cmd scNOOP;

extern const Rsp OK;
extern const Rsp OK_DATA;
extern const Rsp SERVER_BUSY;
extern const Rsp INVALID_COMMAND;
extern const Rsp EXCEPTION;
extern const Rsp AUTH_REQUIRED;

extern const ErrorType ERROR_TYPE_NOT_SET;
extern const ErrorType ERROR_TYPE_SERVER_BUSY;
extern const ErrorType ERROR_TYPE_INVALID_COMMAND;
extern const ErrorType ERROR_TYPE_AUTH_REQUIRED;
extern const ErrorType ERROR_TYPE_OPEN;
extern const ErrorType ERROR_TYPE_FILE_NOT_FOUND;
extern const ErrorType ERROR_TYPE_VIEW_ONLY;
extern const ErrorType ERROR_TYPE_VIEW_ONLY_CONVERSION;
extern const ErrorType ERROR_TYPE_REPORT;
extern const ErrorType ERROR_TYPE_COMPRESSION;
extern const ErrorType ERROR_TYPE_PKI;
extern const ErrorType ERROR_TYPE_FILE_ALREADY_EXIST;
extern const ErrorType ERROR_TYPE_FOLDER_ALREADY_EXIST;
extern const ErrorType ERROR_TYPE_DIRECTORY_NOT_EMPTY;
extern const ErrorType ERROR_TYPE_GENERAL_FILE_ERROR;
extern const ErrorType ERROR_TYPE_ACCESS;
extern const ErrorType ERROR_TYPE_FILE_NOT_FOUND_ERROR;
extern const ErrorType ERROR_TYPE_FILE_IO_ERROR;
extern const ErrorType ERROR_TYPE_RANGE_ERROR;
extern const ErrorType ERROR_TYPE_ANTIVIRUS_ERROR;
extern const ErrorType ERROR_TYPE_SECURITY_ERROR;
extern const ErrorType ERROR_TYPE_SOCKET_READ;
extern const ErrorType ERROR_TYPE_SOCKET_WRITE;
extern const ErrorType ERROR_TYPE_SOCKET_IO;
extern const ErrorType ERROR_TYPE_OUT_OF_MEMORY;
extern const ErrorType ERROR_TYPE_DEVICE_ID_NOT_FOUND;
extern const ErrorType ERROR_TYPE_THUMBNAIL_ERROR;
extern const ErrorType ERROR_TYPE_NO_SERVER_SCAN_ERROR;
extern const ErrorType ERROR_TYPE_ILLEGAL_NAME;
extern const ErrorType ERROR_TYPE_TRAVERSABLE_NOT_FOUND;
extern const ErrorType ERROR_TYPE_REVISION_NOT_FOUND;
extern const ErrorType ERROR_TYPE_FILE_SYSTEM_LOCKED_BY_PROCESS;

}  // namespace tov_shared
