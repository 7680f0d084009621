// Feeds one text to the records that carry byte ranges and pages (the
// download and upload parameters, a bare range, a page), then fits every
// range to content lengths at the 64-bit edges and to one the input names:
// a fitted range is empty, inside the content, a last-bytes range past its
// end or a reversed range left as sent, the last two of length -1; an
// upload's length is counted or refused, never wrapped; a sealed size is
// never below its length (or -1 where it would pass 64 bits); a page's
// window lies inside its list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "shared/lightAPI/LightPagination.h"
#include "shared/lightAPI/LightRange.h"
#include "shared/lightAPI/RequestParams.h"
#include "shared/lightAPI/TransferRules.h"

using namespace tov_shared;

namespace {

void checkFitted(const LightRange& range, int64_t content) {
    if (content < 0) {
        try {
            range.resolve(content);
            FUZZ_CHECK(false);
        } catch (const std::logic_error&) {
        }
        return;
    }
    const LightRange fitted = range.resolve(content);
    const int64_t first = fitted.getStart(), last = fitted.getEnd();
    const bool empty = first == 0 && last == -1;
    const bool inside = first >= 0 && first <= last && last < content;
    const bool pastEnd = range.getStart() < 0 && range.getEnd() <= 0 && first >= content && last == content - 1;
    // A reversed range inside the content stays as it is (the commands
    // refuse it before any transfer); its length is -1 too.
    const bool reversed = range.isEndBeforeStart() && first == range.getStart() && last == range.getEnd() &&
                          first < content;
    FUZZ_CHECK(empty || inside || pastEnd || reversed);
    FUZZ_CHECK(fitted.hasLength());
    const int64_t length = fitted.length();
    FUZZ_CHECK(inside ? length == last - first + 1 && length <= content : length == -1);
    const int64_t sealed = TransferRules::encryptedSize(length);
    // -1: unknown, or a sealed size past 64 bits (only for the longest lengths).
    if (length < 0) FUZZ_CHECK(sealed == -1);
    if (length >= 0) FUZZ_CHECK(sealed >= length || (sealed == -1 && length > INT64_MAX / 131096 * 131072));
}

void checkRange(const LightRange& range, const std::vector<int64_t>& contents) {
    for (int64_t content : contents) checkFitted(range, content);
    if (range.hasLength()) {
        const int64_t length = range.length();
        FUZZ_CHECK(length == -1 || length >= 1);
    } else {
        try {
            range.length();
            FUZZ_CHECK(false);
        } catch (const std::logic_error&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<int64_t> contents = {0, 1, 1000, INT64_MAX - 1, INT64_MAX, -1, INT64_MIN};
    // The input's first eight bytes also name a content length.
    if (size >= 8) {
        int64_t named = 0;
        std::memcpy(&named, data, sizeof named);
        contents.push_back(named);
    }
    try {
        checkRange(GetResourceParams::fromJSON(text).getRange(), contents);
    } catch (const std::logic_error&) {
    }
    const AddResourceParams upload = AddResourceParams::fromJSON(text);
    checkRange(upload.getRange(), contents);
    if (upload.getSize() >= 0) checkFitted(upload.getRange(), upload.getSize());
    FUZZ_CHECK(TransferRules::plainSize(upload.getSize()) <= upload.getSize() || upload.getSize() < 0);
    checkRange(LightRange::fromJSON(text), contents);
    const GetChildrenParams children = GetChildrenParams::fromJSON(text);
    const LightPagination page = children.getPagination();
    const LightPagination same = LightPagination::fromJSON(page.toJSON());
    FUZZ_CHECK(same.getStart() == page.getStart() && same.getCount() == page.getCount());
    for (int64_t total : contents) {
        int64_t first = 0, end = 0;
        if (page.window(total, first, end)) FUZZ_CHECK(0 <= first && first <= end && end <= total);
    }
    return 0;
}
