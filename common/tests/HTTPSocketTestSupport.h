// Test support for the HTTPS client: certificates made by the openssl tool in
// a private temporary folder, and scripted TLS peers (tests/peer/) started on
// a loopback port chosen by the kernel.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/HTTPSocket.h"
#include "common/ProxySettings.h"
#include "common/tests/ChildProcess.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"

namespace tov_shared {
namespace testing_support {

// Runs the openssl tool with a fixed argument vector (no shell).
inline bool runOpenssl(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        std::vector<char*> argv;
        static std::string tool = "openssl";
        argv.push_back(&tool[0]);
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execvp("openssl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test CA and leaf certificates on EC keys (fast to make).
class TestCertificates {
public:
    TestCertificates() {
        ok = makeCa() && makeLeaf("leaf", "localhost", "DNS:localhost,IP:127.0.0.1", "2") &&
             makeLeaf("expired", "127.0.0.1", "IP:127.0.0.1", "-1") &&
             makeLeaf("wronghost", "other.example.test", "DNS:other.example.test", "2") &&
             makeSelfSigned("selfsigned", "127.0.0.1", "IP:127.0.0.1");
    }
    std::string path(const std::string& name, const std::string& ext) const {
        return folder.file(name + ext);
    }
    std::string caFile() const { return path("ca", ".pem"); }

    const TempDir folder;
    bool ok = false;

private:
    static std::vector<std::string> ecKey() {
        return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    }
    bool makeCa() {
        std::vector<std::string> a = {"req", "-x509"};
        for (auto& s : ecKey()) a.push_back(s);
        for (auto& s : std::vector<std::string>{
                 "-keyout", path("ca", ".key"), "-out", path("ca", ".pem"), "-subj",
                 "/CN=Vessolin Test CA", "-days", "2", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"})
            a.push_back(s);
        return runOpenssl(a);
    }
    bool makeLeaf(const std::string& name, const std::string& cn, const std::string& san,
                  const std::string& days) {
        std::vector<std::string> a = {"req", "-new"};
        for (auto& s : ecKey()) a.push_back(s);
        for (auto& s : std::vector<std::string>{"-keyout", path(name, ".key"), "-out",
                                                path(name, ".csr"), "-subj", "/CN=" + cn,
                                                "-addext", "subjectAltName=" + san})
            a.push_back(s);
        if (!runOpenssl(a)) return false;
        return runOpenssl({"x509", "-req", "-in", path(name, ".csr"), "-CA", path("ca", ".pem"),
                           "-CAkey", path("ca", ".key"), "-CAcreateserial", "-out",
                           path(name, ".pem"), "-days", days, "-copy_extensions", "copy"});
    }
    bool makeSelfSigned(const std::string& name, const std::string& cn, const std::string& san) {
        std::vector<std::string> a = {"req", "-x509"};
        for (auto& s : ecKey()) a.push_back(s);
        for (auto& s : std::vector<std::string>{"-keyout", path(name, ".key"), "-out",
                                                path(name, ".pem"), "-subj", "/CN=" + cn, "-days",
                                                "2", "-addext", "subjectAltName=" + san})
            a.push_back(s);
        return runOpenssl(a);
    }
};

// A peer script from tests/peer/ run by python3; reads "PORT <n>" from its
// output. Asked to stop with SIGTERM when this ends (real_proxy.py then stops
// its daemon), killed with its group after a bounded wait.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args)
        : child(command(args), options(folder.file("peer.out"))) {
        waitUntil([&] { return (port = portIn(child.output())) != 0 || !child.running(); },
                  std::chrono::seconds(60));
    }
    ~PeerProcess() { child.terminate(std::chrono::seconds(20)); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    static std::string script(const std::string& name) {
        return std::string(TEST_SOURCE_DIR) + "/peer/" + name;
    }

    // The raw wait status once the script has ended, or -1 after the time-out.
    int waitExit(std::chrono::milliseconds timeout) { return child.waitExit(timeout); }

    int port = 0;

private:
    static std::vector<std::string> command(const std::vector<std::string>& args) {
        std::vector<std::string> words = {"python3"};
        words.insert(words.end(), args.begin(), args.end());
        return words;
    }
    static ChildOptions options(const std::string& outputPath) {
        ChildOptions o;
        o.outputPath = outputPath;
        o.env = {"PYTHONUNBUFFERED=1"};
        return o;
    }
    // The port of the first whole "PORT <n>" line; 0 before there is one.
    static int portIn(const std::string& output) {
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line) && !lines.eof();) {
            int port = 0;
            if (std::sscanf(line.c_str(), "PORT %d", &port) == 1) return port;
        }
        return 0;
    }

    const TempDir folder;
    ChildProcess child;
};

// Base of the fixtures that talk to TLS peers: one set of certificates per
// suite, trusted through SSL_CERT_FILE, and the client's process-wide
// settings at their defaults around every test.
class TLSPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(certs->ok) << "openssl could not make the test certificates";
        ::setenv("SSL_CERT_FILE", certs->caFile().c_str(), 1);
        resetClientSettings();
    }
    void TearDown() override { resetClientSettings(); }
    static void resetClientSettings() {
        HTTPSocket::setForcedAccept(false);
        HTTPSocket::setProxySettings(ProxySettings());
    }

    static inline TestCertificates* certs = nullptr;
};

}  // namespace testing_support
}  // namespace tov_shared
