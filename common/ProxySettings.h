// The outgoing proxy record: direct connection or an HTTP, TLS, SOCKS4 or
// SOCKS5 proxy with its address and credentials. The settings store embeds one;
// the HTTP client keeps one process-wide (HTTPSocket::proxySettings).
//
// Every record has its own lock guarding all fields, held only while fields
// are read or stored (no call out, never two records' locks at once). Readers that
// need several fields together take a copy, so a concurrent replacement is seen
// as all-old or all-new. The password is held in plain text in memory and is
// never printed.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace tov_shared {

class URL;

class ProxySettings {
public:
    enum Type : int32_t { NOTSET = 0, HTTP = 1, SSL = 2, SOCKS4 = 3, SOCKS5 = 4 };

    ProxySettings();
    ProxySettings(const ProxySettings& other);
    ProxySettings& operator=(const ProxySettings& other);
    ~ProxySettings();

    static std::string typeToString(int32_t type);
    // Whole-text, case-insensitive match of "HTTP", "SSL", "SOCKS4", "SOCKS5";
    // anything else is 0.
    static int32_t typeFromString(const std::string& text);

    std::string getHost() const;
    void setHost(const std::string& value);
    int32_t getPort() const;
    void setPort(int32_t value);
    int32_t getType() const;
    void setType(int32_t value);
    std::string getUser() const;
    void setUser(const std::string& value);
    std::string getPassword() const;
    void setPassword(const std::string& value);
    bool isLocal() const;
    void setLocal(bool value);
    bool isDetect() const;
    void setDetect(bool value);

    // Host not empty and type not 0.
    bool isEnabled() const;

    // Logs, at TRACE and only when detect is set, the target for which a proxy
    // configuration is requested. Changes nothing.
    void autoDetect(const URL& target) const;

private:
    friend std::ostream& operator<<(std::ostream& os, const ProxySettings& settings);

    std::string host;
    int32_t port;
    int32_t type;
    std::string user;
    std::string password;
    bool local;
    bool detect;
    mutable std::mutex lock;  // every field above
};

std::ostream& operator<<(std::ostream& os, const ProxySettings& settings);

}  // namespace tov_shared
