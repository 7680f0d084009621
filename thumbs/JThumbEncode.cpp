// The one output of a JThumbImage: encode, trim or lossless transform, to a
// file or a caller's memory buffer. Every output ends the input side.
#include <climits>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <turbojpeg.h>

#include "thumbs/JThumbInternal.h"

namespace tov_shared {

namespace {

// Bytes collected before the caller's buffer is grown, so realloc runs once per 64 KiB of output
// rather than for each small write.
constexpr size_t kStagingSize = 65536;
constexpr int kApp7 = JPEG_APP0 + 7;
constexpr JOCTET kSoi = 0xD8;
// Internal result of a guarded output body that ended through a library error.
constexpr int kLibraryError = -1;

// pub has to stay the first member: the library sees just a jpeg_destination_mgr, and the
// callbacks cast that pointer back to reach image and staging.
struct JThumbMemoryDestination {
    jpeg_destination_mgr pub;
    JThumbImage* image;
    JOCTET* staging;
};

// Appends count staged bytes to the caller's buffer. A buffer that cannot grow
// fails the output; the caller's size stays the bytes it holds.
void append_staged(j_compress_ptr cinfo, size_t count) {
    auto* dest = reinterpret_cast<JThumbMemoryDestination*>(cinfo->dest);
    JThumbImage* im = dest->image;
    if (count == 0) return;
    const int size = *im->output_memory_size;
    // The caller's size is an int, so the check is made before the sum could pass INT_MAX.
    // ERREXIT1 does not return; it jumps back to jthumb_guarded.
    if (count > static_cast<size_t>(INT_MAX - size)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    // The result goes into a separate pointer because a failed realloc leaves the old block alive,
    // and the caller must still be able to reach it.
    auto* grown = static_cast<unsigned char*>(std::realloc(*im->output_memory, size + count));
    if (!grown) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
    std::memcpy(grown + size, dest->staging, count);
    *im->output_memory = grown;
    *im->output_memory_size = size + static_cast<int>(count);
}

void memory_start(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JThumbMemoryDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->staging;
    dest->pub.free_in_buffer = kStagingSize;
}

boolean memory_flush(j_compress_ptr cinfo) {
    // The library calls this when the buffer counts as full, and its contract is to write the
    // whole buffer whatever free_in_buffer says at that moment.
    append_staged(cinfo, kStagingSize);
    memory_start(cinfo);
    return TRUE;
}

// Writes just the used part of the last stage. With 65000 bytes still free, 536 are appended.
void memory_end(j_compress_ptr cinfo) { append_staged(cinfo, kStagingSize - cinfo->dest->free_in_buffer); }

// Lives in run_output's frame, so the memory pointer set inside output_body is still there to be
// freed after a library error has jumped out of it.
struct OutputRun {
    int (*write)(JThumbImage*);
    JThumbMemoryDestination* memory;
};

// Runs under jthumb_guarded. It creates the compressor, attaches the file or memory destination
// and hands over to write, which is write_rows or write_transformed.
int output_body(JThumbImage* im, void* arg) {
    auto* run = static_cast<OutputRun*>(arg);
    jpeg_compress_struct* c = &im->compressor;
    // Clears the struct but keeps its err pointer, so jthumb_reset_errors has to run first, as
    // run_output makes sure.
    jpeg_CreateCompress(c, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    if (im->output_file) {
        jpeg_stdio_dest(c, im->output_file);
    } else {
        *im->output_memory = nullptr;
        *im->output_memory_size = 0;
        // calloc leaves staging null, so the cleanup in run_output can free both blocks even if
        // the second allocation fails.
        run->memory = static_cast<JThumbMemoryDestination*>(std::calloc(1, sizeof(JThumbMemoryDestination)));
        if (run->memory) run->memory->staging = static_cast<JOCTET*>(std::malloc(kStagingSize));
        if (!run->memory || !run->memory->staging) {
            im->error = 1;
            return 1;
        }
        run->memory->image = im;
        run->memory->pub.init_destination = memory_start;
        run->memory->pub.empty_output_buffer = memory_flush;
        run->memory->pub.term_destination = memory_end;
        c->dest = &run->memory->pub;
    }
    return run->write(im);
}

// Opens the output, runs write with the jump context armed, then ends both
// sides whatever happened. 0 or 1.
int run_output(JThumbImage* im, int (*write)(JThumbImage*)) {
    // An output file that is already open means an output is in progress, so a second one is
    // refused.
    if (im->output_width <= 0 || im->output_height <= 0 || im->output_file) return 1;
    // A path takes precedence over a memory buffer when both are set.
    if (im->output_path) {
        im->output_file = std::fopen(im->output_path, "wb");
        if (!im->output_file) {
            im->error = 1;
            return 1;
        }
    } else if (!im->output_memory || !im->output_memory_size) {
        return 1;
    }
    jthumb_reset_errors(im);
    OutputRun run{write, nullptr};
    int result = jthumb_guarded(im, output_body, &run, kLibraryError);
    // The negative code keeps a library error apart from a failure returned by write, so error is
    // raised here and callers still see 0 or 1.
    if (result == kLibraryError) {
        im->error = 1;
        result = 1;
    }
    // The input side ends on success and failure alike. This clears mem in the decompressor, which
    // is how can_decode and jthumb_transform refuse another run on the handle.
    jpeg_destroy_decompress(&im->decompressor);
    if (im->input_file) std::fclose(im->input_file);
    if (run.memory) {
        std::free(run.memory->staging);
        std::free(run.memory);
        // The destination was allocated here and not in the compressor's pool, so the pointer is
        // dropped once its memory is gone.
        im->compressor.dest = nullptr;
    }
    jpeg_destroy_compress(&im->compressor);
    // Closed after the compressor is destroyed, since the stdio destination refers to this stream.
    if (im->output_file) std::fclose(im->output_file);
    im->input_file = nullptr;
    im->output_file = nullptr;
    return result;
}

void write_text_marker(j_compress_ptr c, const char* text) {
    // The terminating zero is not written; read_thumb_record adds its own when it reads a record
    // back.
    jpeg_write_marker(c, kApp7, reinterpret_cast<const JOCTET*>(text), static_cast<unsigned>(std::strlen(text)));
}

// Records are built in the compressor's pool: a library error jumps past
// anything this frame would have to free.
void write_thumb_records(JThumbImage* im) {
    j_compress_ptr c = &im->compressor;
    // The fixed 64 bytes cover the longest text around the path or a number. The URI prefix takes
    // 18 bytes, and the time record needs 13 for its key, up to 20 digits and the zero, 34 in
    // total.
    const size_t room = (im->input_path ? std::strlen(im->input_path) : 0) + 64;
    char* text = static_cast<char*>((*c->mem->alloc_small)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE, room));
    if (im->input_path) {
        std::snprintf(text, room, "Thumb::URI\nfile://%s", im->input_path);
        write_text_marker(c, text);
        std::snprintf(text, room, "Thumb::MTime\n%llu", static_cast<unsigned long long>(im->input_stat.st_mtime));
        write_text_marker(c, text);
    } else {
        // With no source path there is neither a URI nor a time to record, and an empty APP7
        // segment goes out instead. read_thumb_record skips it, because it wants more than 7
        // bytes.
        jpeg_write_marker(c, kApp7, reinterpret_cast<const JOCTET*>(""), 0);
    }
    std::snprintf(text, room, "Thumb::Image::Width\n%i", im->input_width);
    write_text_marker(c, text);
    std::snprintf(text, room, "Thumb::Image::Height\n%i", im->input_height);
    write_text_marker(c, text);
    write_text_marker(c, "Thumb::Mimetype\nimage/jpeg");
}

// Feeds lines to the compressor. The rows may be wider in memory than output_width, as after
// scaling or trimming, because the library reads just image_width pixels from each row pointer.
int write_rows(JThumbImage* im) {
    jpeg_compress_struct* c = &im->compressor;
    const jpeg_decompress_struct* d = &im->decompressor;
    c->image_width = static_cast<JDIMENSION>(im->output_width);
    c->image_height = static_cast<JDIMENSION>(im->output_height);
    // Components and colour space are taken as decoded. They must be set before jpeg_set_defaults,
    // which derives the JPEG colour space from them; the quality and sampling changes come after
    // it, as it would reset them.
    c->input_components = d->output_components;
    c->in_color_space = d->out_color_space;
    jpeg_set_defaults(c);
    jpeg_set_quality(c, im->quality, TRUE);
    // From quality 90 up chroma is stored at full resolution. The defaults sample luma 2x2 against
    // chroma 1x1 for YCbCr, and setting the factors to 1 removes that subsampling. Gray has one
    // component, hence the second loop limit.
    if (im->quality > 89) {
        for (int k = 0; k < 3 && k < c->num_components; ++k) {
            c->comp_info[k].h_samp_factor = 1;
            c->comp_info[k].v_samp_factor = 1;
        }
    }
    jpeg_start_compress(c, TRUE);
    // Extra markers must be written between jpeg_start_compress and the first scanline; the
    // library rejects them later.
    if (im->output_comment)
        jpeg_write_marker(c, JPEG_COM, reinterpret_cast<const JOCTET*>(im->output_comment),
                          static_cast<unsigned>(std::strlen(im->output_comment)));
    if (im->thumb_info) write_thumb_records(im);
    while (c->next_scanline < c->image_height) jpeg_write_scanlines(c, &im->lines[c->next_scanline], 1);
    jpeg_finish_compress(c);
    return 0;
}

// Passes bytes through the attached destination, file or memory alike.
void emit(j_compress_ptr c, const JOCTET* data, size_t length) {
    (*c->dest->init_destination)(c);
    // Does by hand what the compressor would do for its own output, with the init and term calls
    // around the loop. A 100000 byte image in memory goes as 65536 and then 34464 bytes.
    while (length > 0) {
        if (c->dest->free_in_buffer == 0) (*c->dest->empty_output_buffer)(c);
        const size_t chunk = length < c->dest->free_in_buffer ? length : c->dest->free_in_buffer;
        std::memcpy(c->dest->next_output_byte, data, chunk);
        c->dest->next_output_byte += chunk;
        c->dest->free_in_buffer -= chunk;
        data += chunk;
        length -= chunk;
    }
    (*c->dest->term_destination)(c);
}

// APP1 is saved at open too, for the orientation, but is not carried over, so a transformed image
// does not keep the source's Exif data.
bool kept_marker(const jpeg_saved_marker_ptr m) { return m->marker == JPEG_COM || m->marker == kApp7; }

// The whole source JPEG, from the caller's block or read from the input file
// into the compressor's pool. Absent when it cannot be had.
const unsigned char* source_bytes(JThumbImage* im, size_t* length) {
    // For a memory input the caller's own block is returned without a copy, so it must still be
    // valid when the output runs.
    if (!im->input_file) {
        *length = static_cast<size_t>(im->input_memory_size);
        return im->input_memory;
    }
    struct stat st;
    if (::fstat(::fileno(im->input_file), &st) != 0 || st.st_size <= 0 || st.st_size > INT_MAX) return nullptr;
    j_compress_ptr c = &im->compressor;
    auto* data = static_cast<unsigned char*>(
        (*c->mem->alloc_large)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE, static_cast<size_t>(st.st_size)));
    // The decompressor has already read the header from this stream, so reading has to restart at
    // the beginning. Its buffered position is stale from here on, which does no harm as run_output
    // destroys it next.
    std::rewind(im->input_file);
    *length = std::fread(data, 1, static_cast<size_t>(st.st_size), im->input_file);
    return *length > 0 ? data : nullptr;
}

void set_message(JThumbImage* im, const char* text) {
    std::snprintf(im->message, sizeof im->message, "%s", text ? text : "");
    im->error = 1;
}

// Where TurboJPEG's file header ends, after SOI: its JFIF APP0 is not
// kept (the transformed image carries no JFIF header), an Adobe APP14 is,
// counted in *kept.
size_t header_end(const unsigned char* data, size_t size, size_t* kept) {
    *kept = 0;
    // Starts after the two SOI bytes. A JFIF segment with length field 16 takes 18 bytes and moves
    // pos to 20; an Adobe segment with length field 14 then takes 16, giving pos 36 and kept 16.
    size_t pos = 2;
    while (pos + 4 <= size && data[pos] == 0xFF && (data[pos + 1] == 0xE0 || data[pos + 1] == 0xEE)) {
        const size_t length = 2 + (static_cast<size_t>(data[pos + 2]) << 8 | data[pos + 3]);
        // The length field counts its own two bytes, so a total under 4 is malformed. Stopping
        // here also guarantees that the segments before pos lie wholly inside the data, which the
        // copy loop in write_transformed relies on.
        if (length < 4 || pos + length > size) break;
        if (data[pos + 1] == 0xEE) *kept += length;
        pos += length;
    }
    return pos;
}

// TurboJPEG transforms the coefficients with no markers copied; the output
// is SOI, an Adobe APP14 when the colour model needs one, the source's COM
// and APP7 segments (as saved at open) in input order, then the tables and
// the scan.
int write_transformed(JThumbImage* im) {
    j_compress_ptr c = &im->compressor;
    size_t length = 0;
    const unsigned char* source = source_bytes(im, &length);
    if (!source) {
        set_message(im, "cannot read the source JPEG");
        return 1;
    }
    tjhandle tj = tjInitTransform();
    if (!tj) {
        set_message(im, tjGetErrorStr2(nullptr));
        return 1;
    }
    tjtransform request;
    std::memset(&request, 0, sizeof request);
    // The value goes to TurboJPEG as it is, so the JTHUMB transform numbers must match its TJXOP
    // numbers.
    request.op = im->transform;
    // TRIM drops partial blocks at an edge that cannot be transformed losslessly, so the result
    // can be slightly smaller than the source.
    request.options = TJXOPT_TRIM | TJXOPT_COPYNONE;
    unsigned char* transformed = nullptr;
    unsigned long transformedSize = 0;
    if (tjTransform(tj, source, length, 1, &transformed, &transformedSize, &request, 0) != 0 ||
        transformedSize < 2 || transformed[0] != 0xFF || transformed[1] != kSoi) {
        set_message(im, tjGetErrorStr2(tj));
        tjFree(transformed);
        tjDestroy(tj);
        return 1;
    }
    size_t adobe = 0;
    const size_t body = header_end(transformed, transformedSize, &adobe);
    // Has to agree byte for byte with what is written below: 2 for SOI, the Adobe segment, the
    // stream after its header, and for each kept marker 2 marker bytes, 2 length bytes and the
    // payload.
    size_t total = 2 + adobe + (transformedSize - body);
    for (jpeg_saved_marker_ptr m = im->decompressor.marker_list; m; m = m->next)
        if (kept_marker(m)) total += 4 + m->data_length;
    auto* out = static_cast<JOCTET*>(
        (*c->mem->alloc_large)(reinterpret_cast<j_common_ptr>(c), JPOOL_IMAGE, total));
    if (!out) {
        tjFree(transformed);
        tjDestroy(tj);
        return 1;
    }
    JOCTET* p = out;
    *p++ = 0xFF;
    *p++ = kSoi;
    // Walks the same segments as header_end, this time copying the APP14 ones and stepping over
    // JFIF.
    for (size_t pos = 2; pos < body;) {
        const size_t length = 2 + (static_cast<size_t>(transformed[pos + 2]) << 8 | transformed[pos + 3]);
        if (transformed[pos + 1] == 0xEE) {
            std::memcpy(p, transformed + pos, length);
            p += length;
        }
        pos += length;
    }
    for (jpeg_saved_marker_ptr m = im->decompressor.marker_list; m; m = m->next) {
        if (!kept_marker(m)) continue;
        // The stored length includes its own two bytes: a 5 byte comment gets length 7 and takes 9
        // bytes in the file.
        const unsigned segment = m->data_length + 2;
        *p++ = 0xFF;
        *p++ = static_cast<JOCTET>(m->marker);
        *p++ = static_cast<JOCTET>(segment >> 8);
        *p++ = static_cast<JOCTET>(segment & 0xFF);
        std::memcpy(p, m->data, m->data_length);
        p += m->data_length;
    }
    std::memcpy(p, transformed + body, transformedSize - body);
    tjFree(transformed);
    tjDestroy(tj);
    // Writing can end in a library error that jumps past this frame, so TurboJPEG's buffer and
    // handle are released before it.
    emit(c, out, total);
    return 0;
}

// Where the pixel shown at (x, y) sits in the stored w x h image.
void stored_position(int orientation, int w, int h, int x, int y, int* sx, int* sy) {
    switch (orientation) {
    case 2: *sx = w - 1 - x; *sy = y; break;
    case 3: *sx = w - 1 - x; *sy = h - 1 - y; break;
    case 4: *sx = x; *sy = h - 1 - y; break;
    case 5: *sx = y; *sy = x; break;
    case 6: *sx = y; *sy = h - 1 - x; break;
    case 7: *sx = w - 1 - y; *sy = h - 1 - x; break;
    case 8: *sx = w - 1 - y; *sy = x; break;
    default: *sx = x; *sy = y; break;
    }
}

// Replaces the scaled rows by their upright copy; false for no memory (the
// handle is left as it was).
bool make_upright(JThumbImage* im, int orientation) {
    // Takes the size after scaling, so jthumb_scale has to run first.
    const int w = im->output_width, h = im->output_height;
    const bool swapped = orientation >= 5;
    const int W = swapped ? h : w, H = swapped ? w : h;
    const size_t n = static_cast<size_t>(im->decompressor.output_components);
    size_t bytes = 0;
    if (!jthumb_checked_size(size_t(W), size_t(H), n, &bytes)) return false;
    auto* pixels = static_cast<unsigned char*>(std::malloc(bytes));
    auto* lines = static_cast<JSAMPROW*>(std::malloc(size_t(H) * sizeof(JSAMPROW)));
    if (!pixels || !lines) {
        std::free(pixels);
        std::free(lines);
        return false;
    }
    for (int y = 0; y < H; ++y) {
        lines[y] = pixels + size_t(y) * size_t(W) * n;
        for (int x = 0; x < W; ++x) {
            int sx = 0, sy = 0;
            stored_position(orientation, w, h, x, y, &sx, &sy);
            std::memcpy(lines[y] + size_t(x) * n, im->lines[sy] + size_t(sx) * n, n);
        }
    }
    // The old rows are released after the copy is complete, as it reads from them. The new size,
    // with its sides exchanged for 5 to 8, is what write_rows then encodes.
    std::free(im->pixels);
    std::free(im->lines);
    im->pixels = pixels;
    im->lines = lines;
    im->output_width = W;
    im->output_height = H;
    return true;
}

}  // namespace

int jthumb_encode_upright(JThumbImage* im, int orientation) {
    // Orientation 1, an absent one (0) and values out of range need no turning and take the plain
    // path.
    if (orientation < 2 || orientation > 8) return jthumb_encode(im);
    const int decoded = jthumb_decode_scaled(im);
    if (decoded == 2) return 4;
    if (decoded != 0) return 3;
    jthumb_scale(im);
    if (!make_upright(im, orientation)) return 2;
    return run_output(im, write_rows) == 0 ? 0 : 2;
}

// Returns 0 for success, 4 for a library error while decoding, 3 when decoding was refused or ran
// out of memory, and 2 when the output failed. Pixels fetched earlier count as a refusal, because
// jthumb_decode_scaled does not run twice.
int jthumb_encode(JThumbImage* im) {
    const int decoded = jthumb_decode_scaled(im);
    if (decoded == 2) return 4;
    if (decoded != 0) return 3;
    jthumb_scale(im);
    return run_output(im, write_rows) == 0 ? 0 : 2;
}

int jthumb_trim(JThumbImage* im) {
    // A crop as large as the image is refused, as nothing would be trimmed.
    if (im->output_width == im->input_width && im->output_height == im->input_height) return 1;
    // Bounds reaching outside the image are refused before any work.
    if (static_cast<long long>(im->output_x) + im->output_width > im->input_width ||
        static_cast<long long>(im->output_y) + im->output_height > im->input_height)
        return 1;
    if (im->scaled || jthumb_decode_full(im) != 0) return 1;
    // Marks the rows as final, so that a later jthumb_scale leaves the crop alone.
    im->scaled = 1;
    const size_t n = static_cast<size_t>(im->decompressor.output_components);
    const size_t stride = static_cast<size_t>(im->input_width) * n;
    // Points each output row into the full-size pixels. For a 100 pixel wide RGB image cropped at
    // (10, 20), row 0 starts at 20 * 300 + 10 * 3 = 6030. No row pointer is out of range, since
    // the output height does not exceed the decoded height.
    for (int i = 0; i < im->output_height; ++i)
        im->lines[i] = im->pixels + (static_cast<size_t>(im->output_y) + i) * stride + im->output_x * n;
    return run_output(im, write_rows);
}

// Needs an opened image but no decoded pixels: write_transformed works from the source bytes, so
// decode size, quality and colour space play no part in the result.
int jthumb_transform(JThumbImage* im) {
    if (im->transform < JTHUMB_TRANSFORM_NONE || im->transform > JTHUMB_ROT_270) return 1;
    if (im->decompressor.mem == nullptr) return 1;
    // The coefficients of the whole image are held at once.
    if (static_cast<long long>(im->input_width) * im->input_height > kJThumbMaxPixels) return 1;
    return run_output(im, write_transformed);
}

}  // namespace tov_shared
