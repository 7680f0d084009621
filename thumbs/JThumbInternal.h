// Pieces the JThumb*.cpp files share; not for callers of the layer.
#pragma once

#include <cstddef>

#include "thumbs/JThumb.h"

namespace tov_shared {

// Resets the handle's error manager: fatal errors jump to the running
// operation, warnings stay quiet (the library counts them in num_warnings).
void jthumb_reset_errors(JThumbImage* im);

// Runs body with the jump context armed. A library error inside it formats
// the message into the handle and makes the result on_error. body must keep
// no object with a destructor across library calls (the jump skips them).
int jthumb_guarded(JThumbImage* im, int (*body)(JThumbImage*, void*), void* arg, int on_error);

// a * b * c, false when it overflows size_t.
bool jthumb_checked_size(size_t a, size_t b, size_t c, size_t* out);

// Bytes per decoded pixel for the colour space (1, 3 or 4).
int jthumb_decoded_components(int colorspace);

// Copy of text, absent when text is absent or no memory.
char* jthumb_strdup(const char* text);

}  // namespace tov_shared
