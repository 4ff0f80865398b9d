/*
 * Turns the bytes of a PNG file into RGBA pixels. It walks the chunks for the header fields and
 * the compressed data, inflates that data with zlib in one go, then undoes the filter of each row
 * using the row above. Other bit depths, colour types and interlaced files come back as a failure,
 * as does damaged data. Chunk checksums are skipped, not compared.
 */
#include "tests/support/png.hpp"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quillfen::testing {
namespace {

// Big-endian: 00 00 01 02 gives 258. The casts keep the top byte from being shifted into the sign
// of an int.
uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For 10, 20 and 15 the
// estimate is 15, the distances are 5, 5 and 0, and c is returned.
int paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

}  // namespace

Result<Image> decodePng(std::string_view bytes) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return fail("not a PNG file");
    Image img;
    int interlace = 0;
    std::string idat;
    size_t pos = 8;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // A chunk has 12 bytes around its body: 4 of length, 4 of type and 4 of checksum.
    while (pos + 12 <= bytes.size()) {
        uint32_t len = be32(data + pos);
        std::string_view type(bytes.data() + pos + 4, 4);
        if (pos + 12 + len > bytes.size()) return fail("truncated chunk");
        const unsigned char* body = data + pos + 8;
        if (type == "IHDR") {
            if (len < 13) return fail("short IHDR");
            img.width = static_cast<int>(be32(body));
            img.height = static_cast<int>(be32(body + 4));
            img.bitDepth = body[8];
            img.colourType = body[9];
            interlace = body[12];
        } else if (type == "IDAT") {
            // The image data is one zlib stream that may be cut at any byte, so the parts are
            // joined before inflating.
            idat.append(reinterpret_cast<const char*>(body), len);
        } else if (type == "IEND") {
            break;
        }
        pos += 12 + len;
    }
    // Also catches a file without IHDR, whose bit depth is still 0.
    if (img.bitDepth != 8 || (img.colourType != 6 && img.colourType != 2) || interlace != 0)
        return fail("unsupported PNG layout");
    const int channels = img.colourType == 6 ? 4 : 3;
    const size_t stride = static_cast<size_t>(img.width) * channels;
    // Each row has a filter byte in front: 2 RGBA pixels make a stride of 8, so 3 rows take 27
    // bytes.
    std::string raw((stride + 1) * img.height, '\0');
    // Holds the capacity going in and the size written coming out. A stream that is too long fails
    // in uncompress, and one that is too short fails the comparison after it.
    uLongf rawLen = raw.size();
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLen, reinterpret_cast<const Bytef*>(idat.data()),
                   idat.size()) != Z_OK ||
        rawLen != raw.size())
        return fail("bad image data");

    // The row above the first counts as zeros.
    std::vector<unsigned char> prev(stride, 0), cur(stride);
    img.pixels.reserve(static_cast<size_t>(img.width) * img.height);
    for (int y = 0; y < img.height; ++y) {
        const auto* line = reinterpret_cast<const unsigned char*>(raw.data()) + y * (stride + 1);
        const int filter = line[0];
        for (size_t i = 0; i < stride; ++i) {
            // a is the same channel one pixel to the left, b the byte above and c the one above a;
            // left of the image they are 0. They must be restored values, so the bytes are handled
            // in order.
            int a = i >= size_t(channels) ? cur[i - channels] : 0;
            int b = prev[i];
            int c = i >= size_t(channels) ? prev[i - channels] : 0;
            int x = line[1 + i];
            switch (filter) {
                case 0: break;
                case 1: x += a; break;
                case 2: x += b; break;
                // Added as int, so 200 and 100 average to 150 without wrapping.
                case 3: x += (a + b) / 2; break;
                case 4: x += paeth(a, b, c); break;
                default: return fail("bad row filter");
            }
            // Keeps the sum modulo 256, as the filters require: 250 plus 10 becomes 4.
            cur[i] = static_cast<unsigned char>(x);
        }
        for (int px = 0; px < img.width; ++px) {
            const unsigned char* p = &cur[px * channels];
            img.pixels.push_back({p[0], p[1], p[2], static_cast<uint8_t>(channels == 4 ? p[3] : 255)});
        }
        // The finished row becomes the one above; the old contents of the other buffer are
        // overwritten next time round.
        prev.swap(cur);
    }
    return img;
}

}  // namespace quillfen::testing
