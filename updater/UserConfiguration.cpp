/*
 * Loads the server override and proxy settings from one INI file into a fresh ProxySettings. Keys
 * are applied one by one inside a single try block, so an exception ends the reading but still
 * returns what was set.
 */
#include "UserConfiguration.h"

#include <boost/property_tree/ini_parser.hpp>
#include <exception>

#include "UpdaterFiles.h"
#include "common/FileTools.h"
#include "common/PasswordObfuscation.h"
#include "common/ZLog.h"

namespace tov_shared {

namespace {

// The settings store writes its flags as "true"/"false"; "1"/"0" are taken too.
void readFlag(const boost::property_tree::ptree& tree, const std::string& key, bool& flag) {
    // Missing or other text, even "True", leaves the flag alone, so the caller's preset is the
    // default.
    const std::string text = tree.get<std::string>(key, "");
    if (text == "1" || text == "true") flag = true;
    if (text == "0" || text == "false") flag = false;
}

}  // namespace

ProxySettings readUserConfiguration(std::string& serverOverride) {
    const std::string path = FileTools::getConfigFile("");
    ZLOG_INFO << "Reading configuration path: " << path;
    ProxySettings proxy;
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::read_ini(path, tree);
        serverOverride = tree.get<std::string>("override.userver", "");
        // The int32 range keeps the cast lossless; "8080x" or 3000000000 leaves the port as
        // constructed.
        if (const auto port = updater_files::numberAt(tree, "proxy.port", INT32_MIN, INT32_MAX))
            proxy.setPort(static_cast<int32_t>(*port));
        proxy.setHost(tree.get<std::string>("proxy.server", ""));
        proxy.setUser(tree.get<std::string>("proxy.user", ""));
        // If this throws, host and user are already set, but the local, detect and type steps
        // below are skipped.
        proxy.setPassword(PasswordObfuscation::deobfuscate(tree.get<std::string>("proxy.password", "")));
        bool local = false;
        readFlag(tree, "proxy.local", local);
        proxy.setLocal(local);
        // Preset to true, unlike local: detection goes off only for "0" or "false".
        bool detect = true;
        readFlag(tree, "proxy.detect", detect);
        proxy.setDetect(detect);
        proxy.setType(ProxySettings::typeFromString(tree.get<std::string>("proxy.type", "NOTSET")));
    } catch (const std::exception& e) {
        ZLOG_ERROR << "Error reading user configuration file: " << e.what();
    } catch (...) {
        ZLOG_ERROR << "Error reading user configuration file";
    }
    return proxy;
}

}  // namespace tov_shared
