#include "agent/ExitProtocol.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "agent/ProcessState.h"
#include "common/NameResolver.h"
#include "common/ZLog.h"

namespace tov_shared {

int32_t currentThreadId() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

void endProcess(int32_t code) {
    // _exit runs no destructors: the lookup threads that ended are joined here.
    NameResolver::joinFinished();
    ZLog::shutdown();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(code);
}

void requestExit(int32_t code) {
    if (currentThreadId() == mainthread.load()) endProcess(code);

    vzexit_code.store(code);
    vzexited.store(true);
    // Logged before the stop: once main_service is stopped the main thread
    // flushes the log and leaves, and a later line would be lost.
    ZLOG_INFO << "Exit requested on main thread, code=" << code;
    main_service.stop();
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(10));
}

}  // namespace tov_shared
