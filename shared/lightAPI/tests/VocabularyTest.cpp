/*
 * Pins down the fixed words of the protocol: command names with their numbers, status texts, and
 * error types with name, message and code word. The tests go both ways, from constant to text and
 * from a name back to its value through the lookup functions. A failed lookup throws
 * invalid_argument_exception, and messageOf() turns that into a string, so that the wording can be
 * compared like any other value. Because the expected texts are written out in full here, changing
 * a name, number or message means changing the matching row as well.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "common/Exceptions.h"
#include "shared/lightAPI/DataConnectHeader.h"
#include "shared/lightAPI/Vocabulary.h"

using namespace tov_shared;

namespace {

// Runs the action and returns the text of its exception. If nothing is thrown, the marker at the
// end comes back and matches no expected message, so a lookup that wrongly succeeds fails the
// comparison. Exceptions of other types are not caught here and fail the test themselves.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const invalid_argument_exception& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

TEST(Vocabulary, EveryCommandNameGivesItsCode) {
    // The numbers run from 1 to 19 without a gap. They are written out, not counted in the loop,
    // so a command inserted in the middle, which would shift all later codes, shows up as a
    // mismatch.
    const std::pair<const char*, int> table[] = {
        {"GET_CHILDREN", 1},      {"GET_RESOURCE", 2},        {"GET_INFO", 3},
        {"GET_AUTHENTICATE", 4},  {"SET_PASSWORD", 5},        {"SEARCH_START", 6},
        {"SEARCH_UPDATE", 7},     {"RESOURCE_AUTHORIZE", 8},  {"GET_SHARE_INFO", 9},
        {"ADD_RESOURCE", 10},     {"ADD_DIRECTORY", 11},      {"UPDATE_RESOURCE_META", 12},
        {"DELETE_RESOURCE", 13},  {"COPY_RESOURCE", 14},      {"MOVE_RESOURCE", 15},
        {"GET_REVISION_LIST", 16}, {"MONITOR_UPDATE", 17},    {"DATA_MONITOR_UPDATE", 18},
        {"NOOP", 19}};
    for (const auto& row : table) {
        const Cmd cmd = Cmd::fromName(row.first);
        EXPECT_EQ(row.second, cmd.code) << row.first;
        EXPECT_EQ(row.first, cmd.getName());
    }
    // The constant and the name differ: sUPDATE_RESOURCE has code 12, which is looked up as
    // UPDATE_RESOURCE_META. The shorter name is refused in the next test.
    EXPECT_EQ(12, sUPDATE_RESOURCE.code);
    // A default command has code 0, outside the range of the named ones, so it cannot be mistaken
    // for any of them.
    EXPECT_EQ(0, Cmd().code);
}

TEST(Vocabulary, LookupsAreExactWithFixedMessages) {
    // An empty command name is an error like any unknown one, and the message then ends right
    // after the colon and space. ErrorType treats an empty name differently, as the end of its
    // table test shows.
    EXPECT_EQ("No Cmd matches: ", messageOf([] { Cmd::fromName(""); }));
    // Letter case counts in lookups, although the JSON readers of LightRange and LightPagination
    // accept keys in any case.
    EXPECT_EQ("No Cmd matches: noop", messageOf([] { Cmd::fromName("noop"); }));
    EXPECT_EQ("No Cmd matches: UPDATE_RESOURCE", messageOf([] { Cmd::fromName("UPDATE_RESOURCE"); }));
    EXPECT_EQ("No Rsp matches: ok", messageOf([] { Rsp::fromName("ok"); }));
    EXPECT_EQ("No ErrorType matches: not_set", messageOf([] { ErrorType::fromString("not_set"); }));
    // NOT_SET and SERVER_BUSY are known by their bare names only, so adding the prefix of the C++
    // constant makes the lookup fail.
    EXPECT_EQ("No ErrorType matches: ERROR_TYPE_NOT_SET",
              messageOf([] { ErrorType::fromString("ERROR_TYPE_NOT_SET"); }));
    EXPECT_EQ("No ErrorType matches: ERROR_TYPE_SERVER_BUSY",
              messageOf([] { ErrorType::fromString("ERROR_TYPE_SERVER_BUSY"); }));
    // The state constant is called DATAERROR but its name is "ERROR", and only that name is found.
    EXPECT_EQ("No DataState matches: DATAERROR", messageOf([] { DataState::fromName("DATAERROR"); }));
    EXPECT_EQ("ERROR", DataState::fromName("ERROR").getName());
    EXPECT_EQ("Command received, data being sent", Rsp::fromName("OK_DATA").getText());
}

// Each error type with its name, message and code word as the service reads
// them; a name looked up gives back its type.
TEST(Vocabulary, EveryErrorTypeCarriesItsNameMessageAndCodeWord) {
    // Rows point at the shared constants themselves, so the checks read the objects that other
    // code uses. The first three names have no ERROR_TYPE_ prefix while the rest do. Code words
    // are not unique: the three socket errors all give "Communication", and "ThirdSideUnknown"
    // also stands for three types, so a code word cannot be turned back into one type.
    const struct Row {
        const ErrorType* type;
        const char* name;
        const char* message;
        const char* code;
    } table[] = {
        {&ERROR_TYPE_NOT_SET, "NOT_SET", "Error type not set", "ThirdSideUnknown"},
        {&ERROR_TYPE_SERVER_BUSY, "SERVER_BUSY", "Server is busy", "RepoBusy"},
        {&ERROR_TYPE_INVALID_COMMAND, "INVALID_COMMAND", "Command not recognized", "Proto"},
        {&ERROR_TYPE_AUTH_REQUIRED, "ERROR_TYPE_AUTH_REQUIRED",
         "Authorization is required to access this resource", "AuthChallenge"},
        {&ERROR_TYPE_OPEN, "ERROR_TYPE_OPEN", "Error opening resource", "ReadFailed"},
        {&ERROR_TYPE_FILE_NOT_FOUND, "ERROR_TYPE_FILE_NOT_FOUND", "Resource not found", "NotFound"},
        {&ERROR_TYPE_VIEW_ONLY, "ERROR_TYPE_VIEW_ONLY",
         "Missing or improper view only component configuration", "ConvertDataNoTool"},
        {&ERROR_TYPE_VIEW_ONLY_CONVERSION, "ERROR_TYPE_VIEW_ONLY_CONVERSION",
         "Error during view only conversion", "ConvertDataFailed"},
        {&ERROR_TYPE_REPORT, "ERROR_TYPE_REPORT", "Error generating report", "ReportGenFailed"},
        {&ERROR_TYPE_COMPRESSION, "ERROR_TYPE_COMPRESSION", "Error during zip compression", "CompressGeneral"},
        {&ERROR_TYPE_PKI, "ERROR_TYPE_PKI", "Error during PKI authorization", "EncryptPKIAuth"},
        {&ERROR_TYPE_FILE_ALREADY_EXIST, "ERROR_TYPE_FILE_ALREADY_EXIST", "File already exist", "AlreadyExistFile"},
        {&ERROR_TYPE_FOLDER_ALREADY_EXIST, "ERROR_TYPE_FOLDER_ALREADY_EXIST",
         "Folder already exist", "AlreadyExistTraversable"},
        {&ERROR_TYPE_DIRECTORY_NOT_EMPTY, "ERROR_TYPE_DIRECTORY_NOT_EMPTY",
         "Directory not empty", "TraversableDeleteNotEmpty"},
        {&ERROR_TYPE_GENERAL_FILE_ERROR, "ERROR_TYPE_GENERAL_FILE_ERROR", "General file error", "FileSystemGeneral"},
        {&ERROR_TYPE_ACCESS, "ERROR_TYPE_ACCESS", "Access error", "NotPermission"},
        {&ERROR_TYPE_FILE_NOT_FOUND_ERROR, "ERROR_TYPE_FILE_NOT_FOUND_ERROR", "File or folder not found", "NotFound"},
        {&ERROR_TYPE_FILE_IO_ERROR, "ERROR_TYPE_FILE_IO_ERROR", "File I/O error", "ReadOrWriteFailed"},
        {&ERROR_TYPE_RANGE_ERROR, "ERROR_TYPE_RANGE_ERROR", "Request range error", "InvalidResourceRange"},
        {&ERROR_TYPE_ANTIVIRUS_ERROR, "ERROR_TYPE_ANTIVIRUS_ERROR",
         "Antivirus detected a possible threat", "ThirdSideUnknown"},
        {&ERROR_TYPE_SECURITY_ERROR, "ERROR_TYPE_SECURITY_ERROR",
         "Security blocked a file transfer with improper or invalid credentials or settings", "EncryptPKIConfig"},
        {&ERROR_TYPE_SOCKET_READ, "ERROR_TYPE_SOCKET_READ", "Error reading data from socket", "Communication"},
        {&ERROR_TYPE_SOCKET_WRITE, "ERROR_TYPE_SOCKET_WRITE", "Error writing data to socket", "Communication"},
        {&ERROR_TYPE_SOCKET_IO, "ERROR_TYPE_SOCKET_IO", "Socket I/O error", "Communication"},
        {&ERROR_TYPE_OUT_OF_MEMORY, "ERROR_TYPE_OUT_OF_MEMORY", "Out of memory", "RepoBusy"},
        {&ERROR_TYPE_DEVICE_ID_NOT_FOUND, "ERROR_TYPE_DEVICE_ID_NOT_FOUND",
         "Device ID was not found", "InvalidParameters"},
        {&ERROR_TYPE_THUMBNAIL_ERROR, "ERROR_TYPE_THUMBNAIL_ERROR",
         "Unable to create thumbnail", "ThumbnailGenFailed"},
        {&ERROR_TYPE_NO_SERVER_SCAN_ERROR, "ERROR_TYPE_NO_SERVER_SCAN_ERROR",
         "Antivirus required, no local antivirus and no server scan", "ThirdSideUnknown"},
        {&ERROR_TYPE_ILLEGAL_NAME, "ERROR_TYPE_ILLEGAL_NAME",
         "File name contains illegal characters", "InvalidNameRes"},
        {&ERROR_TYPE_TRAVERSABLE_NOT_FOUND, "ERROR_TYPE_TRAVERSABLE_NOT_FOUND",
         "Folder not found", "TraversableNotFound"},
        {&ERROR_TYPE_REVISION_NOT_FOUND, "ERROR_TYPE_REVISION_NOT_FOUND", "Revision not found", "RevisionNotFound"},
        {&ERROR_TYPE_FILE_SYSTEM_LOCKED_BY_PROCESS, "ERROR_TYPE_FILE_SYSTEM_LOCKED_BY_PROCESS",
         "The process can not access the file because it is being used by another process", "FileSystemLockedByOS"},
    };
    // A set drops duplicates, so its final size shows whether two rows share a name.
    std::set<std::string> names;
    for (const Row& row : table) {
        // Adds the row's name to every failure inside this pass of the loop. The EXPECT_TRUE below
        // needs it most, since it reports just that the comparison was false.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.name, row.type->getName());
        EXPECT_EQ(row.message, row.type->getMessage());
        EXPECT_EQ(row.code, row.type->getCode());
        EXPECT_TRUE(ErrorType::fromString(row.name) == *row.type);
        names.insert(row.name);
    }
    // There are 32 rows, so a total of 32 means that all names differ. Adding a type to the table
    // means raising this number too.
    EXPECT_EQ(32u, names.size());
    // AUTH_REQUIRED is accepted without its prefix as well, although getName() returns the long
    // form. Reading such a name and writing it back therefore changes the text.
    EXPECT_TRUE(ErrorType::fromString("AUTH_REQUIRED") == ERROR_TYPE_AUTH_REQUIRED);
    // No name at all means that no error type was set, so this lookup succeeds and does not throw.
    EXPECT_TRUE(ErrorType::fromString("") == ERROR_TYPE_NOT_SET);
}

// Some names here, such as SERVER_BUSY and AUTH_REQUIRED, are also accepted by ErrorType, but the
// two vocabularies are separate. SERVER_BUSY reads "Command ignored, too many connections." as a
// status and "Server is busy" as an error type. The full stop in the first is part of the exact
// text.
TEST(Vocabulary, EveryStatusCarriesItsNameAndText) {
    const struct Row {
        const Rsp* status;
        const char* name;
        const char* text;
    } table[] = {
        {&OK, "OK", "Command received"},
        {&OK_DATA, "OK_DATA", "Command received, data being sent"},
        {&SERVER_BUSY, "SERVER_BUSY", "Command ignored, too many connections."},
        {&INVALID_COMMAND, "INVALID_COMMAND", "Command not recognized"},
        {&EXCEPTION, "EXCEPTION", "An exception encountered processing"},
        {&AUTH_REQUIRED, "AUTH_REQUIRED", "Authorization is required to access this resource"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.name, row.status->getName());
        EXPECT_EQ(row.text, row.status->getText());
        // Checks the lookup through its text, so a name that led to the wrong status would show
        // here.
        EXPECT_EQ(row.text, Rsp::fromName(row.name).getText());
    }
}
