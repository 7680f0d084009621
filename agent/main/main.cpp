#include "common/ZLog.h"

using namespace tov_shared;

int main() {
    ZLog::init("vessolin.core", false, true, LOG_INFO, 10, 8388608);
    ZLOG_INFO << "vessolin.connector starting";
    ZLog::shutdown();
    return 0;
}
