// One change of the settings, as DataHandler::changeSettings runs it. Every
// field set through it keeps the value it replaced, so a change that was
// not saved is undone whole, the last step first.
//
// Lives only inside changeSettings, on the changing thread, under
// DataHandler::mtx.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/CfgSettings.h"

namespace tov_shared {

class SettingsChange {
public:
    explicit SettingsChange(CfgSettings& settings) : target(settings) {}
    SettingsChange(const SettingsChange&) = delete;
    SettingsChange& operator=(const SettingsChange&) = delete;

    CfgSettings& settings() { return target; }

    // Sets one field of the settings by its getter and setter.
    template <typename Get, typename Set, typename Value>
    void set(Get get, Set put, Value&& value) {
        auto old = (target.*get)();
        (target.*put)(std::forward<Value>(value));
        CfgSettings* settings = &target;
        onUndo([settings, put, old] { (settings->*put)(old); });
    }

    // Sets one field of a record the settings hold (an account).
    template <typename Record, typename Get, typename Set, typename Value>
    void set(const std::shared_ptr<Record>& record, Get get, Set put, Value&& value) {
        auto old = ((*record).*get)();
        ((*record).*put)(std::forward<Value>(value));
        onUndo([record, put, old] { ((*record).*put)(old); });
    }

    // Drops the account of code and its directory servers; the undo puts
    // both back. False when no account has the code.
    bool removeAccount(const std::string& code);

    // The change found nothing to do: nothing is saved.
    void cancel() { cancelled = true; }
    bool isCancelled() const { return cancelled; }

    // Any other step of the change, with the step that takes it back.
    void onUndo(std::function<void()> undo) { undos.push_back(std::move(undo)); }

    // Takes every step back, the last first; a step that throws does not
    // stop the others.
    void undo() {
        while (!undos.empty()) {
            std::function<void()> step = std::move(undos.back());
            undos.pop_back();
            try {
                step();
            } catch (...) {
            }
        }
    }

private:
    CfgSettings& target;
    std::vector<std::function<void()>> undos;
    bool cancelled = false;
};

}  // namespace tov_shared
