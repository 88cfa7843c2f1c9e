/*
 * Exercises a gzip encoder and decoder through `compressMessage`, `decompressMessage`,
 * `gzipCompress` and `gzipDecompress`. Expected output is rebuilt here from zlib's `crc32`, a
 * fixed ten-byte header and a little-endian trailer, and is then checked byte for byte.
 * `zeroMember` builds huge members cheaply from a repeated deflate block, so the decompression
 * size limit can be tested. `GzipInterop` runs the system `gzip` tool in both directions, so it
 * needs the tool and the test home it works in.
 */
#include "encoding/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "support/process.h"
#include "support/test_home.h"

namespace {

using testing_support::readFile;
using testing_support::runProcess;
using testing_support::writeFile;

// The length is passed explicitly because the bytes contain NULs, and building the string from a
// plain char pointer would stop at the first one. Every member the encoder writes must begin with
// these ten bytes.
const std::string HEADER("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x0B", 10);

// Text that compresses the way signed messages do: repetitive, not trivial.
std::string message(size_t size) {
    std::string text;
    // The loop stops only once the text is at least `size` long, so the last line usually
    // overshoots. The resize below trims it to exactly `size`.
    for (size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the statement\n";
    text.resize(size);
    return text;
}

std::string randomBytes(size_t size) {
    // A fixed seed gives the same bytes on every run, so a failure can be reproduced.
    std::mt19937 generator(20080527);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string littleEndian(uint32_t value) {
    std::string bytes;
    // Writes the least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01, which
    // is the order the trailer is compared in.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

uint32_t crcOf(const std::string& data) {
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string compressed(const std::string& data) {
    std::string text = data;
    // A threshold of 1 means any non-empty input is compressed; the threshold test shows that the
    // size compared is the message's own.
    EXPECT_TRUE(qm::compressMessage(text, 1));
    return text;
}

TEST(Compression, FixedHeaderAndTrailer) {
    for (const size_t size : {size_t{1}, size_t{16384}, size_t{51200}, size_t{200001}}) {
        SCOPED_TRACE(size);
        const std::string data = message(size);
        const std::string packed = compressed(data);
        // 18 is the ten-byte header plus the eight-byte trailer, the least any member can take.
        ASSERT_GE(packed.size(), 18u);
        EXPECT_EQ(packed.substr(0, 10), HEADER);
        // The trailer is the CRC-32 of the input followed by its length, each as four
        // little-endian bytes.
        EXPECT_EQ(packed.substr(packed.size() - 8), littleEndian(crcOf(data)) + littleEndian(static_cast<uint32_t>(size)));
        std::string restored = packed;
        ASSERT_TRUE(qm::decompressMessage(restored));
        EXPECT_EQ(restored, data);
    }
}

TEST(Compression, ThresholdCountsTheMessageItself) {
    std::string below = message(51199);
    // 51199 is one byte under the 51200 threshold, so the call declines and the text must come
    // back untouched.
    EXPECT_FALSE(qm::compressMessage(below, 51200));
    EXPECT_EQ(below, message(51199));
    std::string at = message(51200);
    EXPECT_TRUE(qm::compressMessage(at, 51200));
    EXPECT_EQ(at.substr(0, 10), HEADER);
    std::string empty;
    EXPECT_FALSE(qm::compressMessage(empty, 1));
}

// Data that does not compress needs more than count + 20 bytes: the first
// buffer is too small and the second is sized exactly.
TEST(Compression, IncompressibleDataTakesTheRetry) {
    const std::string data = randomBytes(100);
    size_t needed = 0;
    std::string firstTry(data.size() + 20, '\0');
    // 100 random bytes with 120 bytes of room: the call must report too small and give the exact
    // size needed.
    ASSERT_EQ(qm::gzipCompress(data, firstTry, needed), qm::GZIP_TOO_SMALL);
    EXPECT_GT(needed, data.size() + 20);

    std::string packed = data;
    ASSERT_TRUE(qm::compressMessage(packed, 1));
    // `compressMessage` retries with exactly `needed` bytes, so the final size equals the size
    // reported by the failed first attempt.
    EXPECT_EQ(packed.size(), needed);
    ASSERT_TRUE(qm::decompressMessage(packed));
    EXPECT_EQ(packed, data);
}

// Data more than twice as large as its compressed form overflows the first
// decompression buffer.
TEST(Compression, HighlyCompressibleDataTakesTheRetry) {
    // One MiB of a single byte shrinks to far less than half its size, so the decoder's first
    // output guess is too small.
    const std::string data(1 << 20, 'A');
    const std::string packed = compressed(data);
    ASSERT_LT(packed.size() * 2, data.size());
    std::string restored = packed;
    ASSERT_TRUE(qm::decompressMessage(restored));
    EXPECT_EQ(restored, data);
}

// The output span is written only as far as it reaches, however short.
TEST(Compression, NothingIsWrittenPastTheOutput) {
    const std::string data = message(70000);
    const std::string packed = compressed(data);
    for (const size_t room : {size_t{0}, size_t{5}, size_t{18}, packed.size() - 1}) {
        SCOPED_TRACE(room);
        // Sixty-four guard bytes beyond the span show whether anything was written past `room`.
        std::string buffer(room + 64, '#');
        size_t needed = 0;
        // Even when it fails, the call fills the span with the leading bytes of the correct output
        // and reports the full size, as the next three checks show.
        EXPECT_EQ(qm::gzipCompress(data, std::span<char>(buffer.data(), room), needed), qm::GZIP_TOO_SMALL);
        EXPECT_EQ(needed, packed.size());
        EXPECT_EQ(buffer.substr(0, room), packed.substr(0, room));
        EXPECT_EQ(buffer.substr(room), std::string(64, '#'));

        std::string plain(room + 64, '#');
        EXPECT_EQ(qm::gzipDecompress(packed, std::span<char>(plain.data(), room), needed), qm::GZIP_TOO_SMALL);
        EXPECT_EQ(needed, data.size());
        EXPECT_EQ(plain.substr(0, room), data.substr(0, room));
        EXPECT_EQ(plain.substr(room), std::string(64, '#'));
    }
    size_t needed = 1;
    // Empty input is declined as not compressed even when the output span is empty.
    EXPECT_EQ(qm::gzipCompress("", {}, needed), qm::GZIP_NOT_COMPRESSED);
}

// Whatever is not one intact member is left exactly as it was.
TEST(Compression, DamagedOrForeignInputIsLeftAlone) {
    const std::string data = message(5000);
    const std::string packed = compressed(data);
    const struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"DER message", std::string("\x30\x82\x01\x0A\x02\x01\x01", 7) + std::string(300, '\x05')},
        // The trailer must match what came out.
        {"last byte changed", packed.substr(0, packed.size() - 1) + static_cast<char>(packed.back() ^ 1)},
        {"CRC changed", packed.substr(0, packed.size() - 8) + static_cast<char>(packed[packed.size() - 8] ^ 1) +
                            packed.substr(packed.size() - 7)},
        // Shorter than the smallest member.
        {"18 bytes", packed.substr(0, 18)},
        // Exactly 8 bytes follow the stream.
        {"byte after the trailer", packed + "x"},
        {"trailer cut short", packed.substr(0, packed.size() - 1)},
        {"stream cut short", packed.substr(0, packed.size() / 2)},
        // Reserved flag bits are refused.
        {"reserved flag", packed.substr(0, 3) + '\x20' + packed.substr(4)},
        {"method not deflate", packed.substr(0, 2) + '\x07' + packed.substr(3)},
        {"name field never ends", packed.substr(0, 3) + '\x08' + packed.substr(4, 6) + std::string(40, 'n')},
        {"garbage stream", HEADER + std::string(20, '\xFF') + std::string(8, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        EXPECT_FALSE(qm::decompressMessage(text));
        // A refused input must also come back byte for byte unchanged.
        EXPECT_EQ(text, c.text);
    }
}

// A member of `mebibytes` MiB of zeros and `extra` more, built from one
// flushed deflate block repeated, so that a member of gigabytes costs
// kilobytes to make.
std::string zeroMember(size_t mebibytes, size_t extra) {
    const std::string block(1024 * 1024, '\0');
    z_stream stream{};
    // Negative window bits ask zlib for raw deflate, with no wrapper of its own, so the stream can
    // sit between our header and trailer.
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    auto run = [&](const std::string& in, int flush) {
        // Zeros shrink far below half their size, so this buffer always has room. The 1024 bytes
        // cover the empty final call, where `extra` is 0.
        std::string out(in.size() / 2 + 1024, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream.avail_in = static_cast<uInt>(in.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
        EXPECT_EQ(stream.avail_in, 0u);
        out.resize(out.size() - stream.avail_out);
        return out;
    };
    const std::string first = run(block, Z_FULL_FLUSH);
    // A full flush byte-aligns the stream and resets its history, so this second block's output
    // can be appended any number of times.
    const std::string repeated = run(block, Z_FULL_FLUSH);
    const std::string last = run(std::string(extra, '\0'), Z_FINISH);
    deflateEnd(&stream);

    std::string member = HEADER + first;
    for (size_t i = 1; i < mebibytes; ++i) member += repeated;
    member += last;
    // A bomb is refused before its trailer is reached: its CRC is left 0
    // rather than computed over gigabytes.
    uLong crc = 0;
    // For 4096 MiB the length field wraps, because 4096 * 1024 * 1024 is 2^32 and casts to 0, so
    // that trailer is wrong in both fields.
    if (mebibytes <= 128) {
        // `crc32` with a null buffer returns the starting value, and each call below continues
        // from the one before.
        crc = crc32(0L, Z_NULL, 0);
        for (size_t i = 0; i < mebibytes; ++i) crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), 1024 * 1024);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(extra));
    }
    return member + littleEndian(static_cast<uint32_t>(crc)) +
           littleEndian(static_cast<uint32_t>(mebibytes * 1024 * 1024 + extra));
}

// No message may be larger than the control's input limit, so inflating
// stops there: a small bomb is refused after 100 MiB, not after gigabytes.
TEST(Compression, InflatingStopsAtTheInputLimit) {
    // 104857600 is 100 * 1024 * 1024, so "exactly the limit" is the 100-MiB member with no extra
    // bytes.
    ASSERT_EQ(qm::MAX_DECOMPRESSED_SIZE, 104857600u);
    const struct Case {
        const char* name;
        size_t mebibytes, extra;
        bool inflates;
    } cases[] = {
        {"exactly the limit", 100, 0, true},
        {"one byte more", 100, 1, false},
        {"four gigabytes", 4096, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string member = zeroMember(c.mebibytes, c.extra);
        size_t needed = 1;
        // An empty span lets a member that fits report `needed` as the limit, while one that does
        // not fit fails with `GZIP_NO_MEMORY` and zero.
        EXPECT_EQ(qm::gzipDecompress(member, {}, needed), c.inflates ? qm::GZIP_TOO_SMALL : qm::GZIP_NO_MEMORY);
        EXPECT_EQ(needed, c.inflates ? qm::MAX_DECOMPRESSED_SIZE : 0u);
        std::string text = member;
        EXPECT_EQ(qm::decompressMessage(text), c.inflates);
        if (c.inflates) {
            EXPECT_EQ(text.size(), qm::MAX_DECOMPRESSED_SIZE);
        } else {
            // EXPECT_TRUE on a comparison avoids printing a member of many megabytes if the check
            // fails.
            EXPECT_TRUE(text == member);
        }
    }
}

// Optional header fields are skipped, whichever are present.
TEST(Compression, OptionalHeaderFieldsAreSkipped) {
    const std::string data = message(3000);
    const std::string packed = compressed(data);
    const std::string body = packed.substr(10);
    auto member = [&](char flags, const std::string& fields) {
        // Byte 3 carries the flags. The optional fields are placed between the ten-byte header and
        // the deflate body, and the body already ends with its trailer.
        return HEADER.substr(0, 3) + flags + HEADER.substr(4) + fields + body;
    };
    const struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"name and comment", member('\x18', std::string("statement.txt\0a comment\0", 24))},
        {"extra field", member('\x04', std::string("\x03\x00xyz", 5))},
        {"header CRC", member('\x02', "\x12\x34")},
        {"all four", member('\x1E', std::string("\x01\x00zn\0c\0\x12\x34", 9))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        ASSERT_TRUE(qm::decompressMessage(text));
        EXPECT_EQ(text, data);
    }
}

class GzipInterop : public testing_support::HomeTest {};

TEST_F(GzipInterop, BothDirections) {
    // The random tail keeps the data from being only repetitive text.
    const std::string data = message(90000) + randomBytes(1000);
    const auto scratch = home.path() / "gzip";

    // Theirs, with the file name they put in the header, read here.
    const auto plainFile = home.path() / "statement.txt";
    writeFile(plainFile, data);
    const auto theirs = runProcess({"gzip", "-c", "-9", plainFile.string()}, scratch);
    ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
    ASSERT_GT(theirs.out.size(), 10u);
    // Bit 0x08 of the flag byte marks a stored file name, so the decoder must skip a name field to
    // read this output.
    EXPECT_NE(theirs.out[3] & 0x08, 0) << "gzip wrote no file name";
    std::string text = theirs.out;
    ASSERT_TRUE(qm::decompressMessage(text));
    EXPECT_EQ(text, data);

    // Ours, read there.
    const auto oursFile = home.path() / "ours.gz";
    writeFile(oursFile, compressed(data));
    const auto restored = runProcess({"gzip", "-d", "-c", oursFile.string()}, scratch);
    ASSERT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(restored.out, data);
    // The external tool must not have rewritten our file, which still starts with the fixed
    // header.
    EXPECT_EQ(readFile(oursFile).substr(0, 10), HEADER);
}

}  // namespace
