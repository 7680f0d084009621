/*
 * Defines the fixed commands, statuses and error types, and turns a name back into its constant.
 * Each kind has a table of pointers to its constants, and the lookups scan only that table,
 * comparing names exactly and with case. A new constant therefore needs two edits, its definition
 * and its table entry; without the second it works in C++ but its name is rejected. Lookups return
 * copies, so error types are compared by content, not by address.
 */
#include "shared/lightAPI/Vocabulary.h"

#include "common/Exceptions.h"

namespace tov_shared {

// The numbers run from 1 to 19 without a gap, in the order of kCommands. fromName goes by the text
// alone, so neither the number nor the table position affects which command it finds.
const Cmd sGET_CHILDREN("GET_CHILDREN", 1);
const Cmd sGET_RESOURCE("GET_RESOURCE", 2);
const Cmd sGET_INFO("GET_INFO", 3);
const Cmd sGET_AUTHENTICATE("GET_AUTHENTICATE", 4);
const Cmd sSET_PASSWORD("SET_PASSWORD", 5);
const Cmd sSEARCH_START("SEARCH_START", 6);
const Cmd sSEARCH_UPDATE("SEARCH_UPDATE", 7);
const Cmd sRESOURCE_AUTHORIZE("RESOURCE_AUTHORIZE", 8);
const Cmd sGET_SHARE_INFO("GET_SHARE_INFO", 9);
const Cmd sADD_RESOURCE("ADD_RESOURCE", 10);
const Cmd sADD_DIRECTORY("ADD_DIRECTORY", 11);
// The text differs from the constant's name: Cmd::fromName accepts "UPDATE_RESOURCE_META" and
// throws for "UPDATE_RESOURCE".
const Cmd sUPDATE_RESOURCE("UPDATE_RESOURCE_META", 12);
const Cmd sDELETE_RESOURCE("DELETE_RESOURCE", 13);
const Cmd sCOPY_RESOURCE("COPY_RESOURCE", 14);
const Cmd sMOVE_RESOURCE("MOVE_RESOURCE", 15);
const Cmd sGET_REVISION_LIST("GET_REVISION_LIST", 16);
const Cmd sMONITOR_UPDATE("MONITOR_UPDATE", 17);
const Cmd sDATA_MONITOR_UPDATE("DATA_MONITOR_UPDATE", 18);
const Cmd scNOOP("NOOP", 19);

// The first string is the one Rsp::fromName matches. Three of these names, "SERVER_BUSY",
// "INVALID_COMMAND" and "AUTH_REQUIRED", are also understood by ErrorType::fromString; "OK",
// "OK_DATA" and "EXCEPTION" are not and make it throw.
const Rsp OK("OK", "Command received");
const Rsp OK_DATA("OK_DATA", "Command received, data being sent");
const Rsp SERVER_BUSY("SERVER_BUSY", "Command ignored, too many connections.");
const Rsp INVALID_COMMAND("INVALID_COMMAND", "Command not recognized");
const Rsp EXCEPTION("EXCEPTION", "An exception encountered processing");
const Rsp AUTH_REQUIRED("AUTH_REQUIRED", "Authorization is required to access this resource");

// Stands for no error type given: ErrorType::fromString returns it for empty text. It and the next
// two have names without the ERROR_TYPE_ prefix that the remaining ones carry, so the text to look
// up cannot be derived from the constant's name by one rule.
const ErrorType ERROR_TYPE_NOT_SET("NOT_SET", "Error type not set", "ThirdSideUnknown");
const ErrorType ERROR_TYPE_SERVER_BUSY("SERVER_BUSY", "Server is busy", "RepoBusy");
const ErrorType ERROR_TYPE_INVALID_COMMAND("INVALID_COMMAND", "Command not recognized", "Proto");
// Named with the prefix, unlike the status of the same meaning. fromString bridges the gap by
// accepting the bare "AUTH_REQUIRED" too.
const ErrorType ERROR_TYPE_AUTH_REQUIRED("ERROR_TYPE_AUTH_REQUIRED",
                                         "Authorization is required to access this resource",
                                         "AuthChallenge");
const ErrorType ERROR_TYPE_OPEN("ERROR_TYPE_OPEN", "Error opening resource", "ReadFailed");
// Shares its third string, "NotFound", with ERROR_TYPE_FILE_NOT_FOUND_ERROR. The two still differ
// in name and message, so operator== keeps them apart, while code looking only at the third string
// cannot.
const ErrorType ERROR_TYPE_FILE_NOT_FOUND("ERROR_TYPE_FILE_NOT_FOUND", "Resource not found",
                                          "NotFound");
const ErrorType ERROR_TYPE_VIEW_ONLY("ERROR_TYPE_VIEW_ONLY",
                                     "Missing or improper view only component configuration",
                                     "ConvertDataNoTool");
const ErrorType ERROR_TYPE_VIEW_ONLY_CONVERSION("ERROR_TYPE_VIEW_ONLY_CONVERSION",
                                                "Error during view only conversion",
                                                "ConvertDataFailed");
const ErrorType ERROR_TYPE_REPORT("ERROR_TYPE_REPORT", "Error generating report", "ReportGenFailed");
const ErrorType ERROR_TYPE_COMPRESSION("ERROR_TYPE_COMPRESSION", "Error during zip compression",
                                       "CompressGeneral");
const ErrorType ERROR_TYPE_PKI("ERROR_TYPE_PKI", "Error during PKI authorization", "EncryptPKIAuth");
const ErrorType ERROR_TYPE_FILE_ALREADY_EXIST("ERROR_TYPE_FILE_ALREADY_EXIST", "File already exist",
                                              "AlreadyExistFile");
const ErrorType ERROR_TYPE_FOLDER_ALREADY_EXIST("ERROR_TYPE_FOLDER_ALREADY_EXIST",
                                                "Folder already exist", "AlreadyExistTraversable");
const ErrorType ERROR_TYPE_DIRECTORY_NOT_EMPTY("ERROR_TYPE_DIRECTORY_NOT_EMPTY",
                                               "Directory not empty", "TraversableDeleteNotEmpty");
const ErrorType ERROR_TYPE_GENERAL_FILE_ERROR("ERROR_TYPE_GENERAL_FILE_ERROR", "General file error",
                                              "FileSystemGeneral");
const ErrorType ERROR_TYPE_ACCESS("ERROR_TYPE_ACCESS", "Access error", "NotPermission");
const ErrorType ERROR_TYPE_FILE_NOT_FOUND_ERROR("ERROR_TYPE_FILE_NOT_FOUND_ERROR",
                                                "File or folder not found", "NotFound");
const ErrorType ERROR_TYPE_FILE_IO_ERROR("ERROR_TYPE_FILE_IO_ERROR", "File I/O error",
                                         "ReadOrWriteFailed");
const ErrorType ERROR_TYPE_RANGE_ERROR("ERROR_TYPE_RANGE_ERROR", "Request range error",
                                       "InvalidResourceRange");
// Its third string is the one ERROR_TYPE_NOT_SET uses, and ERROR_TYPE_NO_SERVER_SCAN_ERROR has it
// too; only the name or the message tells a detected threat from an unset type.
const ErrorType ERROR_TYPE_ANTIVIRUS_ERROR("ERROR_TYPE_ANTIVIRUS_ERROR",
                                           "Antivirus detected a possible threat",
                                           "ThirdSideUnknown");
const ErrorType ERROR_TYPE_SECURITY_ERROR(
    "ERROR_TYPE_SECURITY_ERROR",
    "Security blocked a file transfer with improper or invalid credentials or settings",
    "EncryptPKIConfig");
// The three socket errors have the same third string and differ in name and message, so which
// direction failed is lost where only that string is passed on.
const ErrorType ERROR_TYPE_SOCKET_READ("ERROR_TYPE_SOCKET_READ", "Error reading data from socket",
                                       "Communication");
const ErrorType ERROR_TYPE_SOCKET_WRITE("ERROR_TYPE_SOCKET_WRITE", "Error writing data to socket",
                                        "Communication");
const ErrorType ERROR_TYPE_SOCKET_IO("ERROR_TYPE_SOCKET_IO", "Socket I/O error", "Communication");
// Carries the same third string as ERROR_TYPE_SERVER_BUSY, so by that string alone it looks like a
// busy server.
const ErrorType ERROR_TYPE_OUT_OF_MEMORY("ERROR_TYPE_OUT_OF_MEMORY", "Out of memory", "RepoBusy");
const ErrorType ERROR_TYPE_DEVICE_ID_NOT_FOUND("ERROR_TYPE_DEVICE_ID_NOT_FOUND",
                                               "Device ID was not found", "InvalidParameters");
const ErrorType ERROR_TYPE_THUMBNAIL_ERROR("ERROR_TYPE_THUMBNAIL_ERROR",
                                           "Unable to create thumbnail", "ThumbnailGenFailed");
const ErrorType ERROR_TYPE_NO_SERVER_SCAN_ERROR(
    "ERROR_TYPE_NO_SERVER_SCAN_ERROR", "Antivirus required, no local antivirus and no server scan",
    "ThirdSideUnknown");
const ErrorType ERROR_TYPE_ILLEGAL_NAME("ERROR_TYPE_ILLEGAL_NAME",
                                        "File name contains illegal characters", "InvalidNameRes");
const ErrorType ERROR_TYPE_TRAVERSABLE_NOT_FOUND("ERROR_TYPE_TRAVERSABLE_NOT_FOUND",
                                                 "Folder not found", "TraversableNotFound");
const ErrorType ERROR_TYPE_REVISION_NOT_FOUND("ERROR_TYPE_REVISION_NOT_FOUND", "Revision not found",
                                              "RevisionNotFound");
const ErrorType ERROR_TYPE_FILE_SYSTEM_LOCKED_BY_PROCESS(
    "ERROR_TYPE_FILE_SYSTEM_LOCKED_BY_PROCESS",
    "The process can not access the file because it is being used by another process",
    "FileSystemLockedByOS");

namespace {

// Holds addresses, so the lookup sees the constants themselves and their text exists in one place
// only. Names must stay distinct: the scan stops at the first match, and a second command with the
// same name would never be returned.
const Cmd* const kCommands[] = {
    &sGET_CHILDREN,   &sGET_RESOURCE,       &sGET_INFO,        &sGET_AUTHENTICATE,
    &sSET_PASSWORD,   &sSEARCH_START,       &sSEARCH_UPDATE,   &sRESOURCE_AUTHORIZE,
    &sGET_SHARE_INFO, &sADD_RESOURCE,       &sADD_DIRECTORY,   &sUPDATE_RESOURCE,
    &sDELETE_RESOURCE, &sCOPY_RESOURCE,     &sMOVE_RESOURCE,   &sGET_REVISION_LIST,
    &sMONITOR_UPDATE, &sDATA_MONITOR_UPDATE, &scNOOP};

// Must list every status that Rsp::fromName is to accept.
const Rsp* const kStatuses[] = {&OK, &OK_DATA, &SERVER_BUSY, &INVALID_COMMAND, &EXCEPTION,
                                &AUTH_REQUIRED};

// Lists the error types in the order of their definitions, which makes a forgotten entry easy to
// spot; the lookup itself does not depend on that order.
const ErrorType* const kErrorTypes[] = {&ERROR_TYPE_NOT_SET,
                                        &ERROR_TYPE_SERVER_BUSY,
                                        &ERROR_TYPE_INVALID_COMMAND,
                                        &ERROR_TYPE_AUTH_REQUIRED,
                                        &ERROR_TYPE_OPEN,
                                        &ERROR_TYPE_FILE_NOT_FOUND,
                                        &ERROR_TYPE_VIEW_ONLY,
                                        &ERROR_TYPE_VIEW_ONLY_CONVERSION,
                                        &ERROR_TYPE_REPORT,
                                        &ERROR_TYPE_COMPRESSION,
                                        &ERROR_TYPE_PKI,
                                        &ERROR_TYPE_FILE_ALREADY_EXIST,
                                        &ERROR_TYPE_FOLDER_ALREADY_EXIST,
                                        &ERROR_TYPE_DIRECTORY_NOT_EMPTY,
                                        &ERROR_TYPE_GENERAL_FILE_ERROR,
                                        &ERROR_TYPE_ACCESS,
                                        &ERROR_TYPE_FILE_NOT_FOUND_ERROR,
                                        &ERROR_TYPE_FILE_IO_ERROR,
                                        &ERROR_TYPE_RANGE_ERROR,
                                        &ERROR_TYPE_ANTIVIRUS_ERROR,
                                        &ERROR_TYPE_SECURITY_ERROR,
                                        &ERROR_TYPE_SOCKET_READ,
                                        &ERROR_TYPE_SOCKET_WRITE,
                                        &ERROR_TYPE_SOCKET_IO,
                                        &ERROR_TYPE_OUT_OF_MEMORY,
                                        &ERROR_TYPE_DEVICE_ID_NOT_FOUND,
                                        &ERROR_TYPE_THUMBNAIL_ERROR,
                                        &ERROR_TYPE_NO_SERVER_SCAN_ERROR,
                                        &ERROR_TYPE_ILLEGAL_NAME,
                                        &ERROR_TYPE_TRAVERSABLE_NOT_FOUND,
                                        &ERROR_TYPE_REVISION_NOT_FOUND,
                                        &ERROR_TYPE_FILE_SYSTEM_LOCKED_BY_PROCESS};

}  // namespace

// A linear scan, short enough at 19 entries to need no index. "MOVE_RESOURCE" returns a copy of
// sMOVE_RESOURCE; "move_resource" or an empty name matches nothing and ends in the exception.
Cmd Cmd::fromName(const std::string& name) {
    for (const Cmd* cmd : kCommands) {
        if (cmd->name == name) return *cmd;
    }
    throw invalid_argument_exception("No Cmd matches: " + name);
}

// Works as Cmd::fromName does, over the statuses; there is no fallback status, so callers must be
// ready for the exception on unknown text.
Rsp Rsp::fromName(const std::string& name) {
    for (const Rsp* rsp : kStatuses) {
        if (rsp->name == name) return *rsp;
    }
    throw invalid_argument_exception("No Rsp matches: " + name);
}

// More lenient than the other two lookups: it handles two special inputs before the table scan.
// Other unknown text still throws instead of falling back to ERROR_TYPE_NOT_SET.
ErrorType ErrorType::fromString(const std::string& text) {
    // Empty text is an answer here, not a mistake, so a missing error type does not raise an
    // exception.
    if (text.empty()) return ERROR_TYPE_NOT_SET;
    // Needed because no table entry has this bare name; without the line, the text of the
    // AUTH_REQUIRED status would throw.
    if (text == "AUTH_REQUIRED") return ERROR_TYPE_AUTH_REQUIRED;
    for (const ErrorType* type : kErrorTypes) {
        if (type->getName() == text) return *type;
    }
    throw invalid_argument_exception("No ErrorType matches: " + text);
}

// Compares all three strings, since fromString hands out copies whose addresses differ from the
// constants'. A type looked up by "ERROR_TYPE_OPEN" therefore equals ERROR_TYPE_OPEN, and types
// that share only a code stay unequal.
bool operator==(const ErrorType& a, const ErrorType& b) {
    return a.getName() == b.getName() && a.getMessage() == b.getMessage() &&
           a.getCode() == b.getCode();
}

}  // namespace tov_shared
