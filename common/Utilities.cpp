#include "common/Utilities.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <tuple>
#include <vector>

#include "common/Exceptions.h"
#include "common/File.h"
#include "common/FileTools.h"
#include "common/ZavicLibrary.h"
#include "common/config_values.h"

namespace tov_shared {

const std::string Utilities::PRODUCT_ID = "VessolinTovane";
const std::string Utilities::DEFAULT_VERSION = "2.0.0";
const std::string Utilities::OEM = "NQ";

std::mutex Utilities::mtx;
std::mutex Utilities::mtxAVS;
std::string Utilities::system_os_arch;
std::string Utilities::custom_agent;

namespace {

const std::string DEFAULT_ARCH = "x86_64";

// Guards the two texts and the User-Agent cache: setters may run while
// request threads read them.
std::mutex& textsMutex() {
    static std::mutex m;
    return m;
}

// The computed User-Agent and what it was computed from. The updater
// installs new versions without a restart, so the installed version is one
// of the keys.
struct AgentCache {
    bool valid = false;
    bool debug = false;
    std::string appPath;
    std::string version;
    std::string agent;
};
AgentCache agentCache;

utsname systemName() {
    utsname u;
    std::memset(&u, 0, sizeof(u));
    ::uname(&u);
    return u;
}

// Output capacity that lets one deflate call finish the stream.
uint64_t compressCapacity(uint64_t length) {
    return static_cast<uint64_t>(static_cast<double>(length) * 1.2 + 32);
}

// Digits only with an optional sign, as an unsigned 64-bit number ("-n"
// wraps as strtoull does); false on anything else or on overflow.
bool toUnsigned64(const std::string& text, uint64_t& value) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return false;
    uint64_t v = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = negative ? (0 - v) : v;
    return true;
}

// Splits at '.', runs of dots counting as one separator (leading and
// trailing dots still give empty parts).
std::vector<std::string> splitDots(const std::string& text) {
    std::vector<std::string> parts;
    std::string current;
    bool lastWasDot = false;
    for (char c : text) {
        if (c == '.') {
            if (!lastWasDot) {
                parts.push_back(current);
                current.clear();
            }
            lastWasDot = true;
        } else {
            current.push_back(c);
            lastWasDot = false;
        }
    }
    parts.push_back(current);
    return parts;
}

bool endsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = text[text.size() - suffix.size() + i];
        char b = suffix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

using VersionKey = std::tuple<uint64_t, uint64_t, uint64_t>;

VersionKey versionKey(const std::string& version) {
    std::vector<std::string> parts = splitDots(version);
    uint64_t n[3] = {0, 0, 0};
    for (size_t i = 0; i < 3 && i < parts.size(); ++i) toUnsigned64(parts[i], n[i]);
    return VersionKey(n[0], n[1], n[2]);
}


}  // namespace

// ---------------------------------------------------------------------------
// System texts

std::string Utilities::getSystemOsArch() {
    std::lock_guard<std::mutex> g(textsMutex());
    return system_os_arch;
}

void Utilities::setSystemOsArch(const std::string& arch) {
    std::lock_guard<std::mutex> g(textsMutex());
    system_os_arch = arch;
    agentCache.valid = false;
}

std::string Utilities::getOsName() { return systemName().sysname; }

std::string Utilities::threadId() {
    std::ostringstream out;
    out << std::hex << static_cast<unsigned long>(::pthread_self());
    return out.str();
}

std::string Utilities::getOsDescription() {
    utsname u = systemName();
    std::string arch = getSystemOsArch();
    return std::string(u.sysname) + " " + u.release + " " + (arch.empty() ? DEFAULT_ARCH : arch);
}

std::string Utilities::setCustomAgent(const std::string& agent) {
    std::lock_guard<std::mutex> g(textsMutex());
    std::string previous = custom_agent;
    custom_agent = agent;
    agentCache.valid = false;
    return previous;
}

std::string Utilities::buildUserAgent(const std::string& product, const std::string& version) {
    {
        std::lock_guard<std::mutex> g(textsMutex());
        if (!custom_agent.empty()) return custom_agent;
    }
    const std::string major = version.substr(0, version.find('.'));
    return product + "/" + major + " (none; " + getOsDescription() + ") " + OEM + " " +
           (ZavicLibrary::debug ? "(Debug; " : "(Release; ") + version + ")";
}

std::string Utilities::getUserAgent() {
    const bool debug = ZavicLibrary::debug;
    const std::string appPath = FileTools::getAppPath();
    const std::string version = getVersionFromFiles(DEFAULT_VERSION);
    {
        std::lock_guard<std::mutex> g(textsMutex());
        if (!custom_agent.empty()) return custom_agent;
        if (agentCache.valid && agentCache.debug == debug && agentCache.appPath == appPath &&
            agentCache.version == version) {
            return agentCache.agent;
        }
    }
    std::string agent = buildUserAgent(PRODUCT_ID, version);
    std::lock_guard<std::mutex> g(textsMutex());
    if (!custom_agent.empty()) return custom_agent;
    agentCache.valid = true;
    agentCache.debug = debug;
    agentCache.appPath = appPath;
    agentCache.version = version;
    agentCache.agent = agent;
    return agent;
}

// ---------------------------------------------------------------------------
// Compression

namespace {

// Deflate streams kept between calls, reset instead of made and ended for
// each: making one allocates and clears some 300 KiB, which for a listing's
// page or a data connection's frame costs more than compressing it. A reset
// stream gives the bytes of a fresh one. Kept by the process, not by the
// thread: a data connection's thread lives for one transfer.
class KeptDeflate {
public:
    enum Format { Zlib, Gzip };
    explicit KeptDeflate(Format format) : format(format) {}
    ~KeptDeflate() { end(); }
    KeptDeflate(const KeptDeflate&) = delete;
    KeptDeflate& operator=(const KeptDeflate&) = delete;

    // Ready for a new stream; null when zlib cannot make one.
    z_stream* ready() {
        if (made && deflateReset(&stream) == Z_OK) return &stream;
        end();
        std::memset(&stream, 0, sizeof(stream));
        // Zlib: what compress2 makes (deflateInit: window 15, memory 8).
        const int result = format == Zlib ? deflateInit(&stream, 9)
                                          : deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
        made = result == Z_OK;
        return made ? &stream : nullptr;
    }

private:
    void end() {
        if (made) deflateEnd(&stream);
        made = false;
    }

    const Format format;
    z_stream stream{};
    bool made = false;
};

// A kept stream lent to one call: taken from the format's shelf (or made)
// and put back after, unless the shelf is full or the stream failed.
class LentDeflate {
public:
    explicit LentDeflate(KeptDeflate::Format format) : format(format) {
        Shelf& shelf = shelfOf(format);
        std::lock_guard<std::mutex> guard(shelf.lock);
        if (!shelf.kept.empty()) {
            kept = std::move(shelf.kept.back());
            shelf.kept.pop_back();
        }
    }
    ~LentDeflate() {
        if (!kept) return;
        Shelf& shelf = shelfOf(format);
        std::lock_guard<std::mutex> guard(shelf.lock);
        if (shelf.kept.size() < kMostKept) shelf.kept.push_back(std::move(kept));
    }
    LentDeflate(const LentDeflate&) = delete;
    LentDeflate& operator=(const LentDeflate&) = delete;

    z_stream* ready() {
        if (!kept) kept = std::make_unique<KeptDeflate>(format);
        return kept->ready();
    }
    // After a failure the stream's state is not trusted again.
    void discard() { kept.reset(); }

private:
    // As many as calls commonly run at once; more are made and ended.
    static constexpr size_t kMostKept = 4;
    struct Shelf {
        std::mutex lock;
        std::vector<std::unique_ptr<KeptDeflate>> kept;
    };
    static Shelf& shelfOf(KeptDeflate::Format format) {
        // Never destroyed: a call on a thread that outlives the statics
        // still finds its shelf.
        static Shelf* const zlib = new Shelf;
        static Shelf* const gzip = new Shelf;
        return format == KeptDeflate::Zlib ? *zlib : *gzip;
    }

    const KeptDeflate::Format format;
    std::unique_ptr<KeptDeflate> kept;
};

// compress2's loop: input and output handed over in pieces deflate's 32-bit
// counters can hold, the stream finished with the last piece.
int deflateWhole(z_stream& stream, const uint8_t* data, uint64_t length, uint8_t* out, uint64_t capacity) {
    const uInt most = static_cast<uInt>(-1);
    static const uint8_t empty = 0;
    stream.next_in = const_cast<Bytef*>(data ? data : &empty);
    stream.avail_in = 0;
    stream.next_out = out;
    stream.avail_out = 0;
    int result = Z_OK;
    do {
        if (stream.avail_out == 0) {
            stream.avail_out = capacity > most ? most : static_cast<uInt>(capacity);
            capacity -= stream.avail_out;
        }
        if (stream.avail_in == 0) {
            stream.avail_in = length > most ? most : static_cast<uInt>(length);
            length -= stream.avail_in;
        }
        result = deflate(&stream, length ? Z_NO_FLUSH : Z_FINISH);
    } while (result == Z_OK);
    return result;
}

}  // namespace

uint8_t* Utilities::gzipCompress(const uint8_t* data, uint64_t length, uint64_t& outLength) {
    // deflate counts in 32 bits; one call must see the whole buffer.
    if (length > UINT_MAX) {
        throw io_exception("Exception during zlib compression: (" + std::to_string(Z_BUF_ERROR) +
                           ") input too large");
    }
    LentDeflate kept(KeptDeflate::Gzip);
    z_stream* stream = kept.ready();
    if (!stream) throw io_exception("deflateInit2 failed while compressing.");
    const uint64_t capacity = compressCapacity(length);
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity]);
    const int result = deflateWhole(*stream, data, length, out.get(), capacity);
    outLength = stream->total_out;
    if (result != Z_STREAM_END) {
        const std::string message = stream->msg ? stream->msg : "";
        kept.discard();
        throw io_exception("Exception during zlib compression: (" + std::to_string(result) + ") " +
                           message);
    }
    return out.release();
}

uint8_t* Utilities::zlibCompress(const uint8_t* data, uint64_t length, uint64_t& outLength,
                                 bool reserveHeader) {
    const uint64_t capacity = compressCapacity(length);
    outLength = capacity;
    const uint64_t reserved = reserveHeader ? 8 : 0;
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity + reserved]);
    LentDeflate kept(KeptDeflate::Zlib);
    z_stream* stream = kept.ready();
    if (!stream) throw io_exception("Error during compression: " + std::to_string(Z_MEM_ERROR));
    const int result = deflateWhole(*stream, data, length, out.get() + reserved, capacity);
    if (result != Z_STREAM_END) {
        kept.discard();
        throw io_exception("Error during compression: " + std::to_string(result));
    }
    outLength = stream->total_out;
    return out.release();
}

// ---------------------------------------------------------------------------
// MD5

void Utilities::md5Digest(const uint8_t* data, uint64_t length, uint8_t digest[16]) {
    static const uint8_t empty = 0;
    unsigned int size = 0;
    EVP_Digest(data ? data : &empty, length, digest, &size, EVP_md5(), nullptr);
}

std::string Utilities::md5Hex(const uint8_t* data, uint64_t length) {
    uint8_t digest[16];
    md5Digest(data, length, digest);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (uint8_t b : digest) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

// ---------------------------------------------------------------------------
// Versions

bool Utilities::isVersionFileName(const std::string& prefix, const std::string& name,
                                  bool withExe) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size()) return false;
    if (withExe && !endsWithIgnoringCase(name, ".exe")) return false;
    const std::vector<std::string> parts = splitDots(name.substr(prefix.size()));
    if (parts.size() != (withExe ? 4u : 3u)) return false;
    for (size_t i = 0; i < 3; ++i) {
        uint64_t ignored = 0;
        if (!toUnsigned64(parts[i], ignored)) return false;
    }
    return true;
}

std::string Utilities::getVersionFromFiles(const std::string& defaultVersion) {
    const std::string& prefix = config_values::ZAVIC_VERSION_PREFIX;
    std::vector<std::string> names;
    File(File(FileTools::getAppPath()).getParent()).list(names, nullptr, false, false);
    bool found = false;
    std::string best;
    VersionKey bestKey;
    for (std::string name : names) {
        try {
            const size_t slash = name.rfind('/');
            if (slash != std::string::npos) name = name.substr(slash + 1);
            if (!isVersionFileName(prefix, name, false)) continue;
            std::string version = name.substr(prefix.size());
            VersionKey key = versionKey(version);
            // Several markers (a failed clean-up after an update): the
            // highest is the installed one.
            if (!found || key > bestKey) {
                found = true;
                best = version;
                bestKey = key;
            }
        } catch (const std::exception&) {
            // An odd name is skipped.
        }
    }
    return found ? best : defaultVersion;
}

// ---------------------------------------------------------------------------
// Byte order

uint16_t Utilities::swapBytes16(uint16_t value) {
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

int16_t Utilities::swapBytes16Signed(int16_t value) {
    return static_cast<int16_t>(swapBytes16(static_cast<uint16_t>(value)));
}

uint32_t Utilities::swapBytes32(uint32_t value) {
    return ((value & 0x000000FFu) << 24) | ((value & 0x0000FF00u) << 8) |
           ((value & 0x00FF0000u) >> 8) | ((value & 0xFF000000u) >> 24);
}

uint32_t Utilities::reverseBytes32(uint32_t value) { return __builtin_bswap32(value); }

void Utilities::swapBytesInPlace(void* value, int size, int /*unused*/, bool signedValue) {
    if (!value) return;
    if (size == 2) {
        if (signedValue) {
            int16_t v;
            std::memcpy(&v, value, 2);
            v = swapBytes16Signed(v);
            std::memcpy(value, &v, 2);
        } else {
            uint16_t v;
            std::memcpy(&v, value, 2);
            v = swapBytes16(v);
            std::memcpy(value, &v, 2);
        }
    } else if (size == 4) {
        uint32_t v;
        std::memcpy(&v, value, 4);
        v = signedValue ? reverseBytes32(v) : swapBytes32(v);
        std::memcpy(value, &v, 4);
    }
}

}  // namespace tov_shared
