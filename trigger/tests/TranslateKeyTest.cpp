// The activation-code exchange against the translation double over TLS on
// loopback, each case in a forked child inside a network namespace of its
// own: the request it sends, and the status code and text of every failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/DeviceSettings.h"
#include "common/Exceptions.h"
#include "trigger/TranslateKey.h"
#include "trigger/tests/FakeDevice.h"
#include "trigger/tests/PairingSupport.h"

using namespace tov_shared;
using namespace pairing_test;
using service_double::Certificate;
using service_double::ServiceDouble;
using service_double::TempDir;

namespace {

// Every status code the exchange reports, the first one kept as the device
// adapter keeps it.
class RecordingDevice : public trigger_test::FakeDevice {
public:
    void setErrorCode(const std::string& code) override { codes.push_back(code); }
    std::string getErrorCode() const { return codes.empty() ? std::string() : codes.front(); }
    std::string codeList() const {
        std::string out;
        for (const std::string& c : codes) out += (out.empty() ? "" : ",") + c;
        return out;
    }
    std::vector<std::string> codes;
};

enum class Target { Double, UntrustedDouble, RefusingPort };

struct ExchangeCase {
    const char* name;
    Target target;
    const char* reply;     // the "/translate" reply of the double
    const char* deviceId;  // configured device id
    size_t requests;       // translation requests the double receives
    const char* codes;     // every status code reported, in order
    const char* text;      // exception text, "" when the exchange succeeds
    const char* code;      // device code of a successful exchange
};

// Runs one guarded exchange in a child; the results and the double's log.
Results runExchange(const ExchangeCase& c, TempDir& dir) {
    Certificate certificate(dir);
    TempDir other;
    Certificate stranger(other);
    const int status = service_double::runInNamespace(
        [&]() -> int {
            prepareChild(dir, c.target == Target::UntrustedDouble ? stranger.cert : certificate.cert);
            ServiceDouble peer(dir, certificate, translateRoute(c.reply));
            RefusingPort refusing;
            const std::string url =
                c.target == Target::RefusingPort ? refusing.url("/translate") : peer.url("/translate");
            RecordingDevice device;
            DeviceSettings settings(nullptr);
            settings.setProductionListener(&device);
            const TriggerConfig config("https://127.0.0.1:9/redirect", url, "", 60000,
                                       DeviceID(c.deviceId), 0, "", "New");
            TranslateKey translation(config, kActivationCode, &settings, "My PC");
            Results results;
            try {
                const CodeExchange exchange = translation.translateGuarded();
                results.set("code", exchange.getCode());
                results.set("password", exchange.getPassword());
                results.set("text", "");
            } catch (const invalid_argument_exception& e) {
                results.set("text", e.what());
            }
            results.set("codes", device.codeList());
            results.set("kept", device.getErrorCode());
            const std::string log = childLog(dir);
            results.set("codeLogged", log.find(kActivationCode) != std::string::npos ? "1" : "0");
            results.set("passwordLogged", log.find(kDevicePassword) != std::string::npos ? "1" : "0");
            results.save(dir.file("results"));
            return 0;
        },
        std::chrono::seconds(120));
    EXPECT_EQ(0, status) << c.name;
    return Results::load(dir.file("results"));
}

const char* const kGoodBody = R"({"status": 200, "body": "{\"code\":\"DEV-9\",\"password\":\"pw-secret-77\"}"})";

const ExchangeCase kCases[] = {
    {"Success", Target::Double, kGoodBody, "", 1, "", "", "DEV-9"},
    {"NotFound", Target::Double, R"({"status": 404, "body": "{}"})", "", 1, "1004",
     "Invalid activation code", ""},
    // The failed read reports first and is kept; the text is the status's.
    {"EmptyBody", Target::Double, R"({"status": 200, "body": ""})", "", 1, "1002,1004",
     "Invalid activation code", ""},
    {"EmptyCode", Target::Double, R"({"status": 200, "body": "{\"code\":\"\",\"password\":\"p\"}"})", "", 1,
     "1004", "Attempt to set invalid activation code. Attempt blocked.", ""},
    {"MissingCode", Target::Double, R"({"status": 200, "body": "{\"password\":\"p\"}"})", "", 1, "1004",
     "Attempt to set invalid activation code. Attempt blocked.", ""},
    {"DroppedConnection", Target::Double, R"({"close": true})", "", 1, "1002",
     "Error during key translation.", ""},
    {"NoNetwork", Target::RefusingPort, kGoodBody, "", 0, "1002,1002", "Error during key translation.", ""},
    {"UntrustedCertificate", Target::UntrustedDouble, kGoodBody, "", 0, "1012", "SSL Certificate failed", ""},
    {"AlreadyPaired", Target::Double, kGoodBody, "DEV-OLD", 0, "1007",
     "Unexpected attempt to modify activation code. Attempt blocked.", ""},
};

class TranslateKeyTest : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(TranslateKeyTest, ReportsAndThrowsAsTheAnswerRequires) {
    const ExchangeCase c = GetParam();
    TempDir dir;
    const Results r = runExchange(c, dir);
    EXPECT_EQ(c.text, r.get("text"));
    EXPECT_EQ(c.codes, r.get("codes"));
    // The device keeps the first code it was given.
    const std::string codes = c.codes;
    EXPECT_EQ(codes.substr(0, codes.find(',')), r.get("kept"));
    if (*c.code) {
        EXPECT_EQ(c.code, r.get("code"));
        EXPECT_EQ(kDevicePassword, r.get("password"));
    }
    EXPECT_EQ("0", r.get("codeLogged")) << "the activation code reached the log";
    EXPECT_EQ("0", r.get("passwordLogged")) << "the device password reached the log";
    const std::vector<std::string> requests = logLines(dir, "/translate");
    // A refused handshake may still reach the double's accept; it records
    // no request then.
    EXPECT_EQ(c.requests, requests.size());
}

INSTANTIATE_TEST_SUITE_P(Answers, TranslateKeyTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// The three values travel as query parameters of one GET, none as a header.
TEST(TranslateKeyRequestTest, SendsCodeNameAndSerialAsQueryParameters) {
    TempDir dir;
    const Results r = runExchange(kCases[0], dir);
    ASSERT_EQ("DEV-9", r.get("code"));
    const std::vector<std::string> requests = logLines(dir, "/translate");
    ASSERT_EQ(1u, requests.size());
    const std::vector<service_double::Request> parsed = ServiceDouble::parseLog(requests[0]);
    ASSERT_EQ(1u, parsed.size());
    EXPECT_EQ("GET", parsed[0].method);
    EXPECT_EQ("DeviceName=My%20PC&DeviceSerial=SER-42&TranslateKey=ACT-123456", parsed[0].query);
    const size_t headers = requests[0].find("\"headers\":");
    ASSERT_NE(std::string::npos, headers);
    const std::string headerPart = requests[0].substr(headers, requests[0].find("\"body\":") - headers);
    for (const char* word : {"TranslateKey", "DeviceSerial", "ACT-123456", "SER-42"})
        EXPECT_EQ(std::string::npos, headerPart.find(word)) << word << " in " << headerPart;
}

}  // namespace
