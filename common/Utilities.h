// Static helpers that describe the running system and transform buffers: the
// OS texts, the HTTP User-Agent, one-shot gzip and zlib compression, MD5,
// versioned file names and the installed version, byte-order reversal; and
// (UtilitiesBundle.cpp) zip bundles, the HTTP Digest answer and the
// antivirus test.
//
// Buffers returned by the compression operations are allocated with new[]
// and belong to the caller (delete[]). Everything may be called from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tov_shared {

class Utilities {
public:
    Utilities() = delete;

    static const std::string PRODUCT_ID;       // "VessolinTovane"
    static const std::string DEFAULT_VERSION;  // "2.0.0"
    static const std::string OEM;              // "NQ"

    // ---- system texts ----------------------------------------------------
    // Architecture of the OS description; "x86_64" is used while it is empty.
    static std::string getSystemOsArch();
    static void setSystemOsArch(const std::string& arch);
    // The system name of uname, for example "Linux".
    static std::string getOsName();
    // System name, release and architecture, separated by single spaces.
    static std::string getOsDescription();
    // A non-empty custom agent replaces the built User-Agent. Returns the
    // previous value.
    static std::string setCustomAgent(const std::string& agent);
    // <product>/<major> (none; <OS description>) NQ (Release|Debug; <version>)
    static std::string buildUserAgent(const std::string& product, const std::string& version);
    // The User-Agent of this installation: the product and the installed
    // version. Computed once per debug flag and application path; the
    // setters above make it be computed again.
    static std::string getUserAgent();
    // The calling thread's pthread id in hexadecimal, as the queue traces
    // name the thread waiting for a slot.
    static std::string threadId();

    // ---- compression (throw io_exception) ----------------------------------
    // Each calling thread keeps one stream per format, reset between calls
    // and ended with the thread; the bytes are those of a fresh stream.
    // A gzip stream (level 9); its length in outLength.
    static uint8_t* gzipCompress(const uint8_t* data, uint64_t length, uint64_t& outLength);
    // A zlib stream (level 9). With reserveHeader the stream starts at byte 8
    // and the first 8 bytes are left for the caller's frame header;
    // outLength counts the stream only.
    static uint8_t* zlibCompress(const uint8_t* data, uint64_t length, uint64_t& outLength,
                                 bool reserveHeader);

    // ---- MD5 ---------------------------------------------------------------
    // 32 lowercase hexadecimal digits.
    static std::string md5Hex(const uint8_t* data, uint64_t length);
    static void md5Digest(const uint8_t* data, uint64_t length, uint8_t digest[16]);

    // ---- versions ------------------------------------------------------------
    // prefix + three decimal numbers separated by dots (runs of dots count as
    // one), plus a final ".exe" (any case) when withExe.
    static bool isVersionFileName(const std::string& prefix, const std::string& name, bool withExe);
    // The version of the marker file "vessolin.version.<version>" in the
    // installation folder (the parent of the application folder); the
    // highest when there are several; defaultVersion when there is none.
    static std::string getVersionFromFiles(const std::string& defaultVersion);

    // ---- byte order ----------------------------------------------------------
    static uint16_t swapBytes16(uint16_t value);
    static int16_t swapBytes16Signed(int16_t value);
    static uint32_t swapBytes32(uint32_t value);
    static uint32_t reverseBytes32(uint32_t value);
    // Size 2 or 4 is reversed in place (size 2: signed form with
    // signedValue; size 4: byte-swap instruction with signedValue, shifts
    // otherwise); other sizes are left alone. unused is not read.
    static void swapBytesInPlace(void* value, int size, int unused, bool signedValue);

    // ---- Zip bundles, HTTP Digest and antivirus test -----------------------
    // mtx guards digest_nonce_counter for one Digest computation; mtxAVS
    // holds one antivirus scan at a time. Neither is taken with the other,
    // and nothing under them takes another lock.
    static std::mutex mtx;
    static std::mutex mtxAVS;
    // (declarations of UtilitiesBundle.cpp go here)
    // Nonce count of the next Digest answer that uses a qop; starts at 1.
    static uint64_t digest_nonce_counter;

    // Asked between blocks with the caller's context; true asks for an abort.
    typedef bool (*CompressAbortCallback)(void* context);
    // The descriptor entry i of a list is read from (taken by the archive),
    // or -1 to leave the entry out. Without one, files[i] is opened when it
    // is a regular file, its links followed.
    typedef std::function<int(std::size_t i)> EntryOpener;

    // Writes files into the zip archive destination (replacing it), each
    // entry deflated and named by names[i] when names has one name per file,
    // else by the file's own name; backslashes become slashes. Files that
    // cannot be opened are skipped. Entries of 4 GiB and more use zip64.
    // 0 written, 1 archive not created, 3 archive not closed, 4 a file failed
    // or aborted; after 3 and 4 the archive is removed.
    static int compressFiles(const std::string& destination, const std::vector<std::string>& files,
                             const std::vector<std::string>& names, CompressAbortCallback abort,
                             void* context);
    // The same into a descriptor open for writing (the caller keeps it); on
    // failure the file is emptied instead of removed. open, when given,
    // opens each entry.
    static int compressFiles(int destinationFd, const std::vector<std::string>& files,
                             const std::vector<std::string>& names, CompressAbortCallback abort,
                             void* context, const EntryOpener& open = EntryOpener());
    // True when abort asks to stop; success is then cleared.
    static bool isCompressAborted(CompressAbortCallback abort, void* context, bool* success,
                                  const std::string& destination);
    // The log files packed into fileName ("bundle.zip" when empty) in the
    // log folder.
    static bool createLogBundle(const std::string& fileName);
    // The Digest "response" (RFC 2617) to a proxy's CONNECT challenge. Reads
    // user, password, realm, nonce, uri, algorithm, qop and body; writes
    // qops (when qop is set), counter and cnonce.
    static std::string digestAuthorization(std::map<std::string, std::string>& params);
    // Runs the administrator's command template with "%FILEPATH%" replaced
    // by path, through the shell. True when the file may stay: the template
    // is empty, the extension is on the comma-separated filter list, or the
    // command exits 0. Refused files are removed with removeRejected.
    // maxSize 0: no size limit.
    static bool virusScan(const std::string& command, const std::string& path, bool removeRejected,
                          const std::string& extensions, uint64_t maxSize);
    // ---- end of zip bundles, HTTP Digest and antivirus test ----------------

private:
    // The entries and the closing of an opened minizip archive; discard
    // undoes the archive after a failure.
    static int writeArchive(void* zip, const std::string& destination, const std::vector<std::string>& files,
                            const std::vector<std::string>& names, CompressAbortCallback abort, void* context,
                            const std::function<void()>& discard, const EntryOpener& open);
    static std::string system_os_arch;
    static std::string custom_agent;
};

}  // namespace tov_shared
