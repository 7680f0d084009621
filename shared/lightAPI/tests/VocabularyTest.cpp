#include <gtest/gtest.h>

#include "common/Exceptions.h"
#include "shared/lightAPI/DataConnectHeader.h"
#include "shared/lightAPI/Vocabulary.h"

using namespace tov_shared;

namespace {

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
    EXPECT_EQ(12, sUPDATE_RESOURCE.code);
    EXPECT_EQ(0, Cmd().code);
}

TEST(Vocabulary, LookupsAreExactWithFixedMessages) {
    EXPECT_EQ("No Cmd matches: ", messageOf([] { Cmd::fromName(""); }));
    EXPECT_EQ("No Cmd matches: noop", messageOf([] { Cmd::fromName("noop"); }));
    EXPECT_EQ("No Cmd matches: UPDATE_RESOURCE", messageOf([] { Cmd::fromName("UPDATE_RESOURCE"); }));
    EXPECT_EQ("No Rsp matches: ok", messageOf([] { Rsp::fromName("ok"); }));
    EXPECT_EQ("No ErrorType matches: not_set", messageOf([] { ErrorType::fromString("not_set"); }));
    EXPECT_EQ("No ErrorType matches: ERROR_TYPE_NOT_SET",
              messageOf([] { ErrorType::fromString("ERROR_TYPE_NOT_SET"); }));
    EXPECT_EQ("No ErrorType matches: ERROR_TYPE_SERVER_BUSY",
              messageOf([] { ErrorType::fromString("ERROR_TYPE_SERVER_BUSY"); }));
    EXPECT_EQ("No DataState matches: DATAERROR", messageOf([] { DataState::fromName("DATAERROR"); }));
    EXPECT_EQ("ERROR", DataState::fromName("ERROR").getName());
    EXPECT_EQ("Command received, data being sent", Rsp::fromName("OK_DATA").getText());
}

TEST(Vocabulary, ErrorTypeNamesRoundTripAndAuthHasTwoNames) {
    const ErrorType* all[] = {&ERROR_TYPE_NOT_SET, &ERROR_TYPE_SERVER_BUSY, &ERROR_TYPE_INVALID_COMMAND,
                              &ERROR_TYPE_AUTH_REQUIRED, &ERROR_TYPE_OPEN, &ERROR_TYPE_FILE_NOT_FOUND,
                              &ERROR_TYPE_VIEW_ONLY, &ERROR_TYPE_VIEW_ONLY_CONVERSION, &ERROR_TYPE_REPORT,
                              &ERROR_TYPE_COMPRESSION, &ERROR_TYPE_PKI, &ERROR_TYPE_FILE_ALREADY_EXIST,
                              &ERROR_TYPE_FOLDER_ALREADY_EXIST, &ERROR_TYPE_DIRECTORY_NOT_EMPTY,
                              &ERROR_TYPE_GENERAL_FILE_ERROR, &ERROR_TYPE_ACCESS,
                              &ERROR_TYPE_FILE_NOT_FOUND_ERROR, &ERROR_TYPE_FILE_IO_ERROR,
                              &ERROR_TYPE_RANGE_ERROR, &ERROR_TYPE_ANTIVIRUS_ERROR,
                              &ERROR_TYPE_SECURITY_ERROR, &ERROR_TYPE_SOCKET_READ,
                              &ERROR_TYPE_SOCKET_WRITE, &ERROR_TYPE_SOCKET_IO, &ERROR_TYPE_OUT_OF_MEMORY,
                              &ERROR_TYPE_DEVICE_ID_NOT_FOUND, &ERROR_TYPE_THUMBNAIL_ERROR,
                              &ERROR_TYPE_NO_SERVER_SCAN_ERROR, &ERROR_TYPE_ILLEGAL_NAME,
                              &ERROR_TYPE_TRAVERSABLE_NOT_FOUND, &ERROR_TYPE_REVISION_NOT_FOUND,
                              &ERROR_TYPE_FILE_SYSTEM_LOCKED_BY_PROCESS};
    EXPECT_EQ(32u, sizeof(all) / sizeof(all[0]));
    std::set<std::string> names;
    for (const ErrorType* type : all) {
        EXPECT_TRUE(ErrorType::fromString(type->getName()) == *type) << type->getName();
        EXPECT_FALSE(type->getMessage().empty());
        EXPECT_FALSE(type->getCode().empty());
        names.insert(type->getName());
    }
    EXPECT_EQ(32u, names.size());
    EXPECT_TRUE(ErrorType::fromString("AUTH_REQUIRED") == ERROR_TYPE_AUTH_REQUIRED);
    EXPECT_TRUE(ErrorType::fromString("") == ERROR_TYPE_NOT_SET);
    EXPECT_EQ("ThirdSideUnknown", ERROR_TYPE_NOT_SET.getCode());
    EXPECT_EQ("InvalidResourceRange", ERROR_TYPE_RANGE_ERROR.getCode());
}
