// A real OpenLDAP server for the directory tests: slapd started on loopback
// ports picked free at start, with two mdb suffixes loaded from the LDIF
// fixtures, plain LDAP and LDAPS (a certificate for 127.0.0.1 signed by a
// test CA made with openssl). ACLs: "cn=reader,dc=alpha,dc=test" reads both
// suffixes, "cn=limited,dc=alpha,dc=test" only the first. Stopped and its
// files removed with the object.
#pragma once

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/tests/ChildProcess.h"
#include "common/tests/FixtureCache.h"
#include "common/tests/TestSupport.h"
#include "common/tests/suite/TestPaths.h"

namespace tov_shared {
namespace testing_support {

// The order of the members matters: certificates is filled before config() can name its files, and
// slapd is declared after dir, so that the process object is destroyed before the directory it
// works in.
class SlapdServer {
public:
    static constexpr const char* READER = "cn=reader,dc=alpha,dc=test";
    static constexpr const char* READER_PASSWORD = "Reader-Pw-1";
    static constexpr const char* LIMITED = "cn=limited,dc=alpha,dc=test";
    static constexpr const char* LIMITED_PASSWORD = "Limited-Pw-2";

    // Makes up to five attempts, because a port found free can be taken by another process before
    // slapd binds it. tryStart leaves slapd null after such a loss and the loop goes on, while a
    // failed slapadd throws and ends the attempts at once.
    SlapdServer() : certificates(makeCertificates()) {
        for (int attempt = 0; attempt < 5 && !slapd; ++attempt) tryStart();
        if (!slapd) throw std::runtime_error("slapd did not start: " + readText(dir / "slapd.out"));
    }
    ~SlapdServer() {
        // This body runs before the members are destroyed, so the server gets up to ten seconds to
        // end while dir still holds its open database files.
        if (slapd) slapd->terminate(std::chrono::seconds(10));
    }
    SlapdServer(const SlapdServer&) = delete;
    SlapdServer& operator=(const SlapdServer&) = delete;

    int port() const { return ldapPort; }
    int sslPort() const { return ldapsPort; }
    std::string caFile() const { return certificates + "/ca.pem"; }

private:
    // Runs one command to its end, within 60 seconds, and returns its exit code. What it prints
    // goes to the file output, from which the caller builds its error message.
    static int run(const std::vector<std::string>& words, const std::string& output) {
        ChildOptions options;
        options.outputPath = output;
        ChildProcess child(words, options);
        return child.waitExitCode(std::chrono::seconds(60));
    }

    // The CA and the server's certificate, made once per test binary and
    // per day (they are valid for two).
    static std::string makeCertificates() {
        // Whole days since the epoch, so 172805 seconds give "2". A certificate made just before
        // the number changes still has more than a day to run, which covers tests that go on past
        // the change.
        const std::string day = std::to_string(::time(nullptr) / 86400);
        // The commands form two groups: the signing in the second reads ca.pem, ca.key, server.csr
        // and server.ext, which the first group writes, so it cannot move up among them.
        const std::string folder = sharedFixtures(
            "ldap-certificates",
            {{{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
               "2", "-subj", "/CN=Vessolin Test LDAP CA"},
              {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
               "/CN=127.0.0.1"},
              {"sh", "-c", "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > server.ext"}},
             {{"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
               "-out", "server.pem", "-days", "2", "-extfile", "server.ext"}}},
            "day " + day);
        if (folder.empty()) throw std::runtime_error("openssl could not make the certificates");
        return folder;
    }

    std::string config() const {
        const std::string d = dir.path;
        // The same text serves slapadd and slapd, so both open the same databases. Without the
        // size limit line slapd would cut a search off at its default number of entries.
        std::string text =
            "include /etc/ldap/schema/core.schema\n"
            "include /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\n"
            "modulepath /usr/lib/ldap\n"
            "moduleload back_mdb\n"
            "pidfile " + d + "/slapd.pid\n"
            "TLSCACertificateFile " + certificates + "/ca.pem\n"
            "TLSCertificateFile " + certificates + "/server.pem\n"
            "TLSCertificateKeyFile " + certificates + "/server.key\n"
            "sizelimit unlimited\n";
        const char* suffixes[] = {"alpha", "beta"};
        for (const char* name : suffixes) {
            const std::string suffix = std::string("dc=") + name + ",dc=test";
            // slapd applies the first "access to" rule that matches an attribute, so the one for
            // userPassword has to come before "access to *". It lets an anonymous client use the
            // password to bind, but keeps even READER from reading it.
            text += "\ndatabase mdb\nmaxsize 10485760\nsuffix \"" + suffix + "\"\nrootdn \"cn=admin," + suffix +
                    "\"\nrootpw admin-secret\ndirectory " + d + "/" + name + "\n"
                    "access to attrs=userPassword by anonymous auth by * none\n"
                    "access to * by dn.exact=\"" + READER + "\" read";
            // Has to come before "by * none", since slapd stops at the first "by" that matches.
            // For beta the clause is left out, and LIMITED falls through to none.
            if (std::string(name) == "alpha") text += " by dn.exact=\"" + std::string(LIMITED) + "\" read";
            text += " by * none\n";
        }
        return text;
    }

    void tryStart() {
        ldapPort = freeLoopbackPort();
        ldapsPort = freeLoopbackPort();
        // Returning with slapd still null makes the constructor try again. The ports are picked
        // one after the other, so both calls can yield the same number.
        if (ldapPort <= 0 || ldapsPort <= 0 || ldapPort == ldapsPort) return;
        const std::string conf = dir / "slapd.conf";
        writeText(conf, config());
        const char* suffixes[] = {"alpha", "beta"};
        // An earlier attempt may have loaded the entries already, and slapadd would fail on
        // entries that exist, so each attempt begins with empty directories.
        for (const char* name : suffixes) {
            boost::filesystem::remove_all(dir / name);
            boost::filesystem::create_directories(dir / name);
        }
        // slapadd writes the database files directly, so the loading has to be over before slapd
        // opens them. The -b suffix chooses which of the two databases gets the file.
        for (const char* name : suffixes) {
            const std::string ldif = std::string(PROJECT_SOURCE_DIR) + "/ldap/tests/fixtures/" + name + ".ldif";
            if (run({"/usr/sbin/slapadd", "-f", conf, "-b", std::string("dc=") + name + ",dc=test", "-l", ldif},
                    dir / "slapadd.out") != 0)
                throw std::runtime_error("slapadd failed: " + readText(dir / "slapadd.out"));
        }
        ChildOptions options;
        options.outputPath = dir / "slapd.out";
        const std::string urls = "ldap://127.0.0.1:" + std::to_string(ldapPort) + "/ ldaps://127.0.0.1:" +
                                 std::to_string(ldapsPort) + "/";
        // With -d slapd stays in the foreground. Otherwise it would fork and the child held here
        // would exit at once, leaving the real server out of reach of terminate.
        auto child = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/sbin/slapd", "-d", "0", "-f", conf, "-h", urls}, options);
        // The wait also ends when the child exits, for example because a port was lost, so
        // running() is asked once more. If the child is not kept, it goes with this scope and
        // slapd stays null.
        if (waitUntil([&] { return !child->running() || (loopbackAccepts(ldapPort) && loopbackAccepts(ldapsPort)); },
                      std::chrono::seconds(30)) &&
            child->running())
            slapd = std::move(child);
    }

    const std::string certificates;
    TempDir dir;
    int ldapPort = -1;
    int ldapsPort = -1;
    std::unique_ptr<ChildProcess> slapd;
};

}  // namespace testing_support
}  // namespace tov_shared
