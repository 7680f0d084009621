/*
 * Builds the one available provider class for two exact names, returns null for other names, and
 * holds a process-wide flag.
 */
#include "crypto/ZCrypto.h"

#include "crypto/ZCrypto_OpenSSL.h"

namespace tov_shared {

bool ZCrypto::ignoreVPro = false;

ZCrypto* ZCrypto::createProvider(bool /*enclave*/, const std::string& name) {
    if (name == "Default" || name == "OpenSSL") return new ZCrypto_OpenSSL();
    return nullptr;
}

bool ZCrypto::isEnclaveAvailable() { return false; }

void ZCrypto::setIgnoreVPro(bool value) { ignoreVPro = value; }

}  // namespace tov_shared
