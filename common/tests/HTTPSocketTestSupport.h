// Test support for the HTTPS client: certificates made by the openssl tool in
// a private temporary folder, and scripted TLS peers (tests/peer/) started on
// a loopback port chosen by the kernel.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/HTTPSocket.h"
#include "common/ProxySettings.h"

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
        char tmpl[] = "/tmp/vessolin-tls-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (!made) return;
        dir = made;
        ok = makeCa() && makeLeaf("leaf", "localhost", "DNS:localhost,IP:127.0.0.1", "2") &&
             makeLeaf("expired", "127.0.0.1", "IP:127.0.0.1", "-1") &&
             makeLeaf("wronghost", "other.example.test", "DNS:other.example.test", "2") &&
             makeSelfSigned("selfsigned", "127.0.0.1", "IP:127.0.0.1");
    }
    ~TestCertificates() {
        if (!dir.empty()) {
            for (const char* name : {"ca", "leaf", "expired", "wronghost", "selfsigned"}) {
                for (const char* ext : {".pem", ".key", ".csr"}) ::unlink(path(name, ext).c_str());
            }
            ::unlink((dir + "/ca.srl").c_str());
            ::rmdir(dir.c_str());
        }
    }
    std::string path(const std::string& name, const std::string& ext) const {
        return dir + "/" + name + ext;
    }
    std::string caFile() const { return path("ca", ".pem"); }

    bool ok = false;
    std::string dir;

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

// A peer script from tests/peer/ run by python3; reads "PORT <n>" from it.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid < 0) return;
        if (pid == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], 1);
            ::close(fds[1]);
            std::vector<char*> argv;
            static std::string python = "python3";
            argv.push_back(&python[0]);
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out = ::fdopen(fds[0], "r");
        char buf[64] = {0};
        if (out && std::fgets(buf, sizeof(buf), out)) std::sscanf(buf, "PORT %d", &port);
    }
    ~PeerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (out) std::fclose(out);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    static std::string script(const std::string& name) {
        return std::string(TEST_SOURCE_DIR) + "/peer/" + name;
    }

    pid_t pid = -1;
    int port = 0;

private:
    FILE* out = nullptr;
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
