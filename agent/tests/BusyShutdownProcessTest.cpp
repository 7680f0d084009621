// The agent's shutdown while everything is busy: the agent program in fresh
// network and mount namespaces with the service double beside it; one
// control session held open runs a server scan (the arp-scan stand-in never
// ends), a search, a background copy and a download whose data host accepts
// and never answers. SIGTERM must end the process within the bound, with
// status 0: no service's stop waits for the work still running.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "agent/tests/ChannelAgent.h"
#include "agent/tests/ServiceTestSupport.h"
#include "tests/peer/ServiceDouble.h"

using namespace agent_test;
using service_double::waitUntil;
using std::chrono::seconds;

namespace {

const seconds EVENT_TIMEOUT(60);
// Far below the scan's own limit and the data connection's time-out.
const seconds EXIT_TIMEOUT(30);
const int SILENT_DATA_PORT = 47013;

// alice's home a tmpfs with a tree to search and a file to copy and send;
// /media private; an arp-scan that never ends (and says it started); a data
// host that accepts and stays silent.
std::string busyPrelude(const AgentInstall& install, const service_double::Certificate&) {
    // The scanner may run with a device's file-system identity: the tool
    // and the mark it leaves are reachable by the account.
    ::chmod(install.dir.c_str(), 0755);
    const std::string marks = install.path("marks");
    ::mkdir(marks.c_str(), 0777);
    ::chmod(marks.c_str(), 0777);
    // Runs until the agent is gone (at most 300 s): the agent does not end
    // its scans when it exits.
    writeText(install.path("arp-scan"),
              "#!/bin/sh\necho started >> '" + marks + "/arp-scan.ran'\n"
              "for i in $(seq 1 1500); do kill -0 $PPID 2>/dev/null || exit 0; sleep 0.2; done\n",
              0755);
    const std::string home = aliceHome();
    return aliceHomeOnTmpfs("mkdir -p '" + home + "/tree/a/b' '" + home + "/out'\n"
                            "for i in $(seq 1 200); do echo match > '" + home + "/tree/a/b/f$i.txt'; done\n"
                            "head -c 33554432 /dev/zero > '" + home + "/big.bin'\n",
                            "size=256m") +
           PRIVATE_MEDIA_LINE +
           "python3 -c 'import socket,time\n"
           "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind((\"127.0.0.1\", " + std::to_string(SILENT_DATA_PORT) + ")); s.listen(16); held=[]\n"
           "while True: held.append(s.accept())' &\n" +
           VETH_PAIR_LINES;
}

}  // namespace

TEST(BusyShutdownProcess, SigtermEndsTheAgentWithinTheBoundWhileSessionTransferSearchScanAndCopyRun) {
    SKIP_WITHOUT_FIXTURE_USERS();
    ChannelAgent world("tok-B", false, busyPrelude);
    REQUIRE_CHANNEL_OPEN(world);
    const int control = world.peer->port("control");
    ASSERT_GT(control, 0);
    ASSERT_EQ("OK", world.peer->admin(
                        "CONTROL [{\"line\": \"{}\"}, " +
                        controlCommand(1, "GET_CHILDREN", R"("childrenParams": {"path": "/Network"})") + ", " +
                        controlCommand(2, "SEARCH_START",
                                R"("searchStartParams": {"paths": ["/Home/tree"], "expression": "match", "maxEntries": 100000, "searchID": 7})") +
                        ", " +
                        controlCommand(3, "COPY_RESOURCE",
                                R"("copyResourceParams": {"pathSrc": "/Home/big.bin", "pathDst": "/Home/out", "method": "newname"})") +
                        ", " + controlCommand(4, "GET_RESOURCE", R"("resourceParams": {"path": "/Home/big.bin", "encToken": "t"})") +
                        "]"));
    ASSERT_EQ(1, world.peer->push(wakeLine(control, SILENT_DATA_PORT)));

    const auto replies = [&] { return countOf(world.peer->controlLog(), "\"event\": \"reply\""); };
    ASSERT_TRUE(waitUntil([&] { return replies() >= 4; }, EVENT_TIMEOUT))
        << world.peer->controlLog() << world.agent->output();
    // The scan is running, and the download reached the silent data host.
    ASSERT_TRUE(waitUntil([&] { return !readText(world.install.path("marks/arp-scan.ran")).empty(); }, EVENT_TIMEOUT))
        << world.agent->output();
    EXPECT_NE(world.peer->controlLog().find(R"(\"responseID\":4,\"rsp\":\"OK_DATA\")"), std::string::npos)
        << world.peer->controlLog();

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(0, world.agent->terminate(EXIT_TIMEOUT)) << world.agent->output();
    EXPECT_LT(std::chrono::steady_clock::now() - began, EXIT_TIMEOUT) << world.agent->output();
}
