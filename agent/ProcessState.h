// Process-wide state of the agent program: what start-up records and what the
// exit protocol and the LAN announcement read. All of it exists before main
// runs; after start-up only requestExit writes (vzexited, vzexit_code).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>

namespace tov_shared {

// Internal revision, logged at start-up and reported by the status command.
extern const std::string build;

// Installed version and the administration ports as decimal texts; written by
// start-up on the main thread before any reader starts.
extern std::string _version;
extern std::string _port;
extern std::string _sslport;

// Run by the main thread; its only work is the wait for SIGINT or SIGTERM.
extern boost::asio::io_context main_service;

// Kernel thread id of the main thread: lets requestExit tell it from others.
extern std::atomic<int32_t> mainthread;

// An exit requested from another thread, and its code. The code is stored
// before the flag, and both before main_service is stopped.
extern std::atomic<bool> vzexited;
extern std::atomic<int32_t> vzexit_code;

}  // namespace tov_shared
