// Small files of every signature row, built in code, for the carving tests and the benchmark.
// Filler bytes come from 'a' to 'e', which start no magic and hold no footer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace bcx::carving_samples {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, std::string_view s) {
    for (char c : s) b.push_back(static_cast<uint8_t>(c));
}
inline void put_bytes(Bytes& b, std::initializer_list<uint8_t> v) {
    for (uint8_t c : v) b.push_back(c);
}
inline void put_le16(Bytes& b, uint32_t v) { put_bytes(b, {uint8_t(v), uint8_t(v >> 8)}); }
inline void put_le32(Bytes& b, uint32_t v) { put_bytes(b, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
inline void put_be32(Bytes& b, uint32_t v) { put_bytes(b, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
inline void put_be64(Bytes& b, uint64_t v) {
    put_be32(b, uint32_t(v >> 32));
    put_be32(b, uint32_t(v));
}
inline void set_le32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline void filler(Bytes& b, size_t n, uint32_t seed = 1) {
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b.push_back(uint8_t('a' + (seed >> 16) % 5));
    }
}

// JPEG/JFIF: SOI, an APP0 segment, filler, EOI; `body` filler bytes.
inline Bytes jpeg(size_t body, uint32_t seed = 7) {
    Bytes b;
    put_bytes(b, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
    put(b, std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
    filler(b, body, seed);
    put_bytes(b, {0xFF, 0xD9});
    return b;
}

inline void put_be16(Bytes& b, uint32_t v) { put_bytes(b, {uint8_t(v >> 8), uint8_t(v)}); }

inline void jpeg_segment(Bytes& b, uint8_t marker, const Bytes& body) {
    put_bytes(b, {0xFF, marker});
    put_be16(b, uint32_t(body.size() + 2));
    b.insert(b.end(), body.begin(), body.end());
}

// A baseline JPEG laid out as encoders write it: SOI, APP0, optionally an APP1 (EXIF) holding a whole
// thumbnail JPEG, DQT, SOF0, DHT, SOS, `entropy` bytes of coded data holding stuffed FF 00 pairs and
// restart markers, then EOI.
inline Bytes structured_jpeg(size_t entropy, bool thumbnail, uint32_t seed = 29) {
    Bytes b = {0xFF, 0xD8};
    Bytes app0;
    put(app0, std::string_view("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
    jpeg_segment(b, 0xE0, app0);
    if (thumbnail) {
        Bytes exif;
        put(exif, std::string_view("Exif\0\0", 6));
        filler(exif, 40, seed);
        const Bytes thumb = structured_jpeg(300, false, seed + 1);
        exif.insert(exif.end(), thumb.begin(), thumb.end());
        jpeg_segment(b, 0xE1, exif);
    }
    Bytes dqt = {0};
    filler(dqt, 64, seed + 2);
    jpeg_segment(b, 0xDB, dqt);
    jpeg_segment(b, 0xC0, {8, 0, 16, 0, 16, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    Bytes dht = {0};
    filler(dht, 28, seed + 3);
    jpeg_segment(b, 0xC4, dht);
    jpeg_segment(b, 0xDA, {3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
    for (size_t i = 0; i < entropy; ++i) {
        seed = seed * 1103515245u + 12345u;
        if (i % 97 == 50) put_bytes(b, {0xFF, 0x00});
        else if (i % 1000 == 999) put_bytes(b, {0xFF, uint8_t(0xD0 + (i / 1000) % 8)});
        else b.push_back(uint8_t(seed >> 16) == 0xFF ? 0xFE : uint8_t(seed >> 16));
    }
    put_bytes(b, {0xFF, 0xD9});
    return b;
}

inline void png_chunk(Bytes& b, std::string_view type, const Bytes& data) {
    put_be32(b, uint32_t(data.size()));
    const size_t crc_from = b.size();
    put(b, type);
    b.insert(b.end(), data.begin(), data.end());
    put_be32(b, uint32_t(crc32(0, b.data() + crc_from, uInt(b.size() - crc_from))));
}

// A real 16x16 RGB PNG whose image data is deflated with zlib.
inline Bytes png() {
    Bytes b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put_be32(ihdr, 16);
    put_be32(ihdr, 16);
    put_bytes(ihdr, {8, 2, 0, 0, 0});
    png_chunk(b, "IHDR", ihdr);
    Bytes raw;
    for (int y = 0; y < 16; ++y) {
        raw.push_back(0);
        for (int x = 0; x < 16; ++x) put_bytes(raw, {uint8_t(x * 16), uint8_t(y * 16), 0x80});
    }
    uLongf len = compressBound(uLong(raw.size()));
    Bytes z(len);
    compress(z.data(), &len, raw.data(), uLong(raw.size()));
    z.resize(len);
    png_chunk(b, "IDAT", z);
    png_chunk(b, "IEND", {});
    return b;
}

// GIF87a or GIF89a with a global colour table, a graphic-control extension (89a), one image of two
// data sub-blocks and the trailer.
inline Bytes gif(bool v89) {
    Bytes b;
    put(b, v89 ? "GIF89a" : "GIF87a");
    put_bytes(b, {4, 0, 4, 0, 0x81, 0, 0});  // 4x4, global table of 2^(1+1) entries
    for (int i = 0; i < 4 * 3; ++i) b.push_back(uint8_t(i * 20));
    if (v89) put_bytes(b, {0x21, 0xF9, 4, 0, 0, 0, 0, 0});
    put_bytes(b, {0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0});
    put_bytes(b, {2, 5});
    filler(b, 0);
    put_bytes(b, {5, 'a', 'b', 'c', 'd', 'e', 3, 'a', 'b', 'c', 0});
    b.push_back(0x3B);
    return b;
}

// BMP with a DIB header of `dib` bytes (40 or 124) and `pixels` bytes of pixel data.
inline Bytes bmp(uint32_t dib, size_t pixels) {
    Bytes b;
    put(b, "BM");
    put_le32(b, uint32_t(14 + dib + pixels));
    put_le32(b, 0);
    put_le32(b, 14 + dib);
    put_le32(b, dib);
    put_le32(b, 8);  // width
    put_le32(b, 8);  // height
    while (b.size() < 14 + dib) b.push_back(0x01);
    filler(b, pixels, 3);
    return b;
}

// RIFF with a form type ("WEBP", "AVI ", "WAVE") and `body` bytes after it.
inline Bytes riff(std::string_view form, size_t body) {
    Bytes b;
    put(b, "RIFF");
    put_le32(b, uint32_t(4 + body));
    put(b, form);
    filler(b, body, 5);
    return b;
}

inline void mp4_box(Bytes& b, std::string_view type, size_t body) {
    put_be32(b, uint32_t(8 + body));
    put(b, type);
    filler(b, body, 9);
}

// ftyp (24 bytes), moov, then mdat; `large_mdat` writes the mdat with a 64-bit size.
inline Bytes mp4(size_t mdat_body, bool large_mdat = false) {
    Bytes b;
    put_be32(b, 24);
    put(b, "ftypisom");
    put_be32(b, 0x200);
    put(b, "isomiso2");
    mp4_box(b, "moov", 100);
    if (large_mdat) {
        put_be32(b, 1);
        put(b, "mdat");
        put_be64(b, 16 + mdat_body);
        filler(b, mdat_body, 11);
    } else {
        mp4_box(b, "mdat", mdat_body);
    }
    return b;
}

// `count` Layer III frames: version bits 3 (MPEG-1), 2 (MPEG-2) or 0 (MPEG-2.5), bit-rate index 9,
// sampling index 0, padding bit as given.
inline Bytes mp3_frames(unsigned version, size_t count, bool padding) {
    const uint8_t b1 = uint8_t(0xE0 | (version << 3) | (1 << 1) | 1);
    const uint8_t b2 = uint8_t((9 << 4) | (padding ? 2 : 0));
    const unsigned kbps = version == 3 ? 128 : 80;
    const unsigned hz = version == 3 ? 44100 : version == 2 ? 22050 : 11025;
    const size_t len = (version == 3 ? 144000 : 72000) * kbps / hz + (padding ? 1 : 0);
    Bytes b;
    for (size_t i = 0; i < count; ++i) {
        put_bytes(b, {0xFF, b1, b2, 0x44});
        filler(b, len - 4, uint32_t(i + 1));
    }
    return b;
}

// An ID3v2.3 tag of `tag_size` bytes after its header, then MPEG-1 frames.
inline Bytes id3_mp3(uint32_t tag_size, size_t frames) {
    Bytes b;
    put(b, "ID3");
    put_bytes(b, {3, 0, 0, uint8_t((tag_size >> 21) & 0x7F), uint8_t((tag_size >> 14) & 0x7F),
                  uint8_t((tag_size >> 7) & 0x7F), uint8_t(tag_size & 0x7F)});
    filler(b, tag_size, 13);
    const Bytes f = mp3_frames(3, frames, false);
    b.insert(b.end(), f.begin(), f.end());
    return b;
}

// A one-page PDF; `incremental` appends an update with its own "%%EOF".
inline Bytes pdf(bool incremental) {
    Bytes b;
    put(b, "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
    if (incremental) put(b, "2 0 obj << /Type /Page >> endobj\ntrailer << /Root 1 0 R /Prev 9 >>\n%%EOF\n");
    return b;
}

inline Bytes ole(size_t size) {
    Bytes b = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    filler(b, size - b.size(), 17);
    return b;
}

inline Bytes rar(bool v5, size_t size) {
    Bytes b = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};
    if (v5) put_bytes(b, {0x01, 0x00});
    else b.push_back(0x00);
    filler(b, size - b.size(), 19);
    return b;
}

inline Bytes php(size_t size) {
    Bytes b;
    put(b, "<?php echo 'x';\n");
    filler(b, size - b.size(), 23);
    return b;
}

}  // namespace bcx::carving_samples
