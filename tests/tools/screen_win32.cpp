/*
 * Copies a part of the screen through a GDI bitmap into an RGB image, counts clearly red or blue
 * pixels in it and writes it as a PNG without a compression library. The image is tightly packed,
 * three bytes a pixel with no row padding, and both the counting and the writer rely on that. For
 * the PNG, each row gets a filter byte, all rows go into one zlib stream, and that stream is
 * framed as a chunk with length and checksum.
 */
#include "screen_win32.h"

#include <cstdint>
#include <cstdio>

screen_image capture_screen(RECT area) {
    screen_image img;
    RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    RECT r;
    // An area off the screen gives the empty image, with width 0, which write_png refuses.
    if (!IntersectRect(&r, &area, &screen)) return img;
    int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen_dc = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen_dc);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel the rows need no padding, so the loop below can walk the whole bitmap in
    // steps of four bytes.
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen_dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bmp != nullptr) {
        HGDIOBJ old = SelectObject(mem, bmp);
        if (BitBlt(mem, 0, 0, w, h, screen_dc, r.left, r.top, SRCCOPY)) {
            // GDI may batch its drawing, so the copy must be flushed before the bitmap's memory is
            // read directly.
            GdiFlush();
            img.width = w;
            img.height = h;
            img.rgb.reserve(static_cast<size_t>(w) * h * 3);
            const auto *p = static_cast<const unsigned char *>(bits);
            for (int i = 0; i < w * h; ++i, p += 4) {
                // The bitmap holds blue, green, red and an unused byte, so reading 2, 1, 0 gives
                // RGB.
                img.rgb.push_back(p[2]);
                img.rgb.push_back(p[1]);
                img.rgb.push_back(p[0]);
            }
        }
        // A bitmap cannot be deleted while it is selected into a device context, so the old one
        // goes back first.
        SelectObject(mem, old);
        DeleteObject(bmp);
    }
    DeleteDC(mem);
    ReleaseDC(nullptr, screen_dc);
    return img;
}

namespace {

template <typename Pred>
int count_pixels(const screen_image &img, Pred pred) {
    int n = 0;
    for (size_t i = 0; i + 2 < img.rgb.size(); i += 3)
        n += pred(img.rgb[i], img.rgb[i + 1], img.rgb[i + 2]) ? 1 : 0;
    return n;
}

// Takes and returns the running value without the usual inversions; put_chunk supplies the
// starting ones and inverts the result.
uint32_t crc32_of(const unsigned char *data, size_t len, uint32_t crc) {
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc;
}

void put_be32(std::vector<unsigned char> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// The length counts the data alone, while the checksum covers the type and the data. IEND thus has
// length 0 but a checksum over its four letters. `type` must have at least four characters.
void put_chunk(std::vector<unsigned char> &out, const char *type,
               const std::vector<unsigned char> &data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32_of(&out[start], out.size() - start, 0xFFFFFFFFu) ^ 0xFFFFFFFFu);
}

}  // namespace

int count_red(const screen_image &img) {
    return count_pixels(img, [](int r, int g, int b) { return r > 150 && g < 100 && b < 100; });
}

// Green is ignored, so a lighter blue such as (0, 120, 215) counts as well.
int count_blue(const screen_image &img) {
    return count_pixels(img, [](int r, int, int b) { return b > 150 && r < 100; });
}

int write_png(const std::string &path, const screen_image &img) {
    if (img.width == 0 || img.height == 0) return -1;
    std::vector<unsigned char> raw;  // each row after its filter byte (0: none)
    size_t row = static_cast<size_t>(img.width) * 3;
    for (int y = 0; y < img.height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), img.rgb.begin() + y * row, img.rgb.begin() + (y + 1) * row);
    }
    // A zlib stream of stored (uncompressed) deflate blocks of at most 65535 bytes.
    std::vector<unsigned char> z{0x78, 0x01};
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        // The Adler-32 sums run over the uncompressed rows, filter bytes included. Reducing at
        // every step keeps both below 65521, so they fit the two 16-bit halves written at the end.
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    size_t pos = 0;
    do {
        // An image of 100 by 300 pixels has 300 rows of 301 bytes, 90300 in all, which gives
        // blocks of 65535 and 24765 bytes.
        size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
        // The first byte is 1 on the last block only. The length follows low byte first, then its
        // complement, unlike the big-endian numbers elsewhere in the PNG.
        z.push_back(pos + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<unsigned char>(n & 0xFF));
        z.push_back(static_cast<unsigned char>(n >> 8));
        z.push_back(static_cast<unsigned char>(~n & 0xFF));
        z.push_back(static_cast<unsigned char>((~n >> 8) & 0xFF));
        z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
        pos += n;
    } while (pos < raw.size());
    put_be32(z, (b << 16) | a);

    std::vector<unsigned char> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> header;
    put_be32(header, static_cast<uint32_t>(img.width));
    put_be32(header, static_cast<uint32_t>(img.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", {});
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return -1;
    bool ok = fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose can still fail while writing out buffered data. `&=` calls it even after a short
    // write, so the file is closed in either case.
    ok &= fclose(f) == 0;
    return ok ? 0 : -1;
}
