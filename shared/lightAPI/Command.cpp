/*
 * Turns one request line into a Command and renders such a line for the log with its secrets
 * masked. Parsing builds one tree, takes the id and command name from it, then hands each
 * parameter block its own member as text. Masking works on the raw text instead, so it also covers
 * members that no block knows.
 */
#include "shared/lightAPI/Command.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "shared/lightAPI/JsonTree.h"

namespace tov_shared {

namespace {

// Reads a block from its member's text when the member is present.
template <typename Block>
void readBlock(const JsonNode* root, const char* member, Block& block) {
    // The member is printed back to text because the blocks parse text themselves. An absent
    // member leaves the block at its defaults.
    const JsonNode* item = Json::getItem(root, member);
    if (item) block = Block::fromJSON(Json::toString(item));
}

bool isSecretName(const char* name) {
    if (!name) return false;
    const std::string lower = boost::algorithm::to_lower_copy(std::string(name));
    // "encToken" must match as a whole name, while "password" may stand anywhere in it:
    // "newPassword" is masked, "encTokenId" is not.
    return lower == "enctoken" || lower.find("password") != std::string::npos;
}

// A copy of the tree with the values of secret members replaced; the parse
// depth limit bounds the recursion.
JsonNode* maskedCopy(const JsonNode* node) {
    const int32_t type = node->type & 0xFF;
    if (type != JSON_OBJECT && type != JSON_ARRAY) return Json::duplicate(node, false);
    JsonNode* copy = type == JSON_OBJECT ? Json::createObject() : Json::createArray();
    for (const JsonNode* child = node->child; child; child = child->next) {
        if (type == JSON_ARRAY) {
            Json::addToArray(copy, maskedCopy(child));
        } else {
            // The name is tested before descending, so a secret member holding an object or array
            // is replaced whole and nothing inside it is copied.
            Json::addToObject(copy, child->name,
                              isSecretName(child->name) ? Json::createString("xxxxxxxx")
                                                        : maskedCopy(child));
        }
    }
    return copy;
}

}  // namespace

Command Command::fromJSON(const std::string& text) {
    const JsonTree tree = parseTree(text);
    const JsonNode* root = tree.get();
    Command command;
    command.requestID = Json::getInt(root, "requestID", 0);
    // Runs before the blocks are read, so an unknown command throws without parsing any of them.
    command.cmd = Cmd::fromName(Json::getString(root, "cmd", command.cmd.getName()));
    readBlock(root, "resourceParams", command.resourceParams);
    readBlock(root, "infoParams", command.infoParams);
    readBlock(root, "childrenParams", command.childrenParams);
    readBlock(root, "authenticateParams", command.authenticateParams);
    readBlock(root, "passwordParams", command.passwordParams);
    readBlock(root, "searchStartParams", command.searchStartParams);
    readBlock(root, "searchUpdateParams", command.searchUpdateParams);
    readBlock(root, "resourceAuthorizeParams", command.resourceAuthorizeParams);
    readBlock(root, "addDirectoryParams", command.addDirectoryParams);
    readBlock(root, "deleteResourceParams", command.deleteResourceParams);
    readBlock(root, "copyResourceParams", command.copyResourceParams);
    // Copy and move share one block. If a request carries both members, the move's values replace
    // the copy's, being read later.
    readBlock(root, "moveResourceParams", command.copyResourceParams);
    readBlock(root, "revisionListParams", command.revisionListParams);
    readBlock(root, "updateResourceMetaParams", command.updateResourceMetaParams);
    readBlock(root, "monitorUpdateParams", command.monitorUpdateParams);
    readBlock(root, "dataMonitorUpdateParams", command.dataMonitorUpdateParams);
    readBlock(root, "addResourceParams", command.addResourceParams);
    return command;
}

std::string Command::maskedForLog(const std::string& text) {
    const JsonTree tree = parseTree(text);
    if (!tree) return "<not JSON, " + std::to_string(text.size()) + " bytes>";
    // printTree frees the masked copy; the parsed original is freed by its own holder.
    return printTree(maskedCopy(tree.get()));
}

std::ostream& operator<<(std::ostream& os, const Command& command) {
    return os << "Command: request ID=" << command.getRequestID()
              << ", cmd=" << command.getCmd().getName();
}

}  // namespace tov_shared
