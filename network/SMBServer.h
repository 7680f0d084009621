// One SMB server of the LAN as the search finds it or the server cache holds
// it: NetBIOS workgroup and name, and two texts kept for the duplicate test
// of SMBServerList. A plain copyable value.
#pragma once

#include <string>

namespace tov_shared {

class SMBServer {
public:
    SMBServer(const std::string& workgroup, const std::string& name, const std::string& reserved1,
              const std::string& reserved2)
        : workgroup(workgroup), name(name), reserved1(reserved1), reserved2(reserved2) {}

    std::string getWorkgroup() const { return workgroup; }
    std::string getName() const { return name; }
    std::string getReserved1() const { return reserved1; }
    std::string getReserved2() const { return reserved2; }

private:
    std::string workgroup;  // empty for servers taken from the server cache
    std::string name;
    std::string reserved1;
    std::string reserved2;
};

}  // namespace tov_shared
