#include "tests/support/large_answers.h"

#include <zlib.h>

#include <stdexcept>

namespace vex_test {

namespace {

void append_le32(QByteArray& out, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

} // namespace

QByteArray gzip_of_repeated_fill(const QByteArray& head, qint64 fill_size, char fill,
                                 const QByteArray& tail)
{
    z_stream stream{};
    // Raw deflate: the gzip header and trailer are written here, since the
    // fill is packed once and repeated rather than fed through zlib a
    // gigabyte at a time (seconds of work, more under a sanitizer).
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("gzip_of_repeated_fill: deflateInit2 failed");
    char buffer[64 * 1024];
    auto pack = [&](const QByteArray& piece, int flush) {
        QByteArray packed;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.constData()));
        stream.avail_in = static_cast<uInt>(piece.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            packed.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
        return packed;
    };
    const auto crc_of = [](uLong crc, const QByteArray& bytes) {
        return crc32(crc, reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size()));
    };

    QByteArray out("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    // A full flush forgets all history: the next piece packs as if first.
    out += pack(head, Z_FULL_FLUSH);
    uLong crc = crc_of(crc32(0, nullptr, 0), head);
    const QByteArray chunk(1024 * 1024, fill);
    const uLong chunk_crc = crc_of(crc32(0, nullptr, 0), chunk);
    const qint64 whole_chunks = fill_size / chunk.size();
    QByteArray packed_chunk;
    for (qint64 n = 0; n < whole_chunks; ++n) {
        // The second packing proves that this zlib repeats itself after a
        // full flush; from then on the packed chunk is copied.
        if (n < 2) {
            const QByteArray packed = pack(chunk, Z_FULL_FLUSH);
            if (n == 1 && packed != packed_chunk)
                throw std::runtime_error("gzip_of_repeated_fill: packings of a chunk differ");
            packed_chunk = packed;
        }
        out += packed_chunk;
        crc = crc32_combine(crc, chunk_crc, chunk.size());
    }
    const QByteArray rest = chunk.left(qsizetype(fill_size - whole_chunks * chunk.size()));
    out += pack(rest, Z_FULL_FLUSH);
    crc = crc_of(crc, rest);
    out += pack(tail, Z_FINISH);
    crc = crc_of(crc, tail);
    deflateEnd(&stream);
    append_le32(out, quint32(crc));
    // The gzip trailer holds the inflated size modulo 2^32.
    append_le32(out, quint32(quint64(head.size() + fill_size + tail.size()) & 0xffffffffu));
    return out;
}

} // namespace vex_test
