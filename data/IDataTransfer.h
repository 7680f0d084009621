// The transfer a connected data socket runs (the data spooler), on the data
// connection's thread, which the socket pool owns. It holds its data socket,
// as IDataListener, until it ends; the socket keeps only a weak reference
// to stop it.
#pragma once

#include <functional>
#include <memory>

namespace tov_shared {

struct DataRequest;
class DeviceSettings;
class HTTPSocket;
class IDataListener;

class IDataTransfer {
public:
    virtual ~IDataTransfer() = default;
    // Runs the transfer on the calling thread (a stand-in may go on on a
    // thread of its own); its reports go to the listener.
    virtual void start() = 0;
    // Asks the thread to end; it still makes its closing report.
    virtual void stop() = 0;
};

// Makes the transfer of one connected data socket. connection stays valid
// while the transfer holds listener.
using DataTransferFactory = std::function<std::shared_ptr<IDataTransfer>(
    const DataRequest& request, HTTPSocket* connection, std::shared_ptr<IDataListener> listener,
    DeviceSettings* settings, bool download)>;

}  // namespace tov_shared
