#include "tests/support/large_answers.h"

#include <zlib.h>

#include <stdexcept>

namespace vex_test {

QByteArray gzip_of_repeated_fill(const QByteArray& head, qint64 fill_size, char fill,
                                 const QByteArray& tail)
{
    z_stream stream{};
    // 16 + 15 window bits: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        throw std::runtime_error("gzip_of_repeated_fill: deflateInit2 failed");
    QByteArray out;
    char buffer[64 * 1024];
    auto feed = [&](const QByteArray& piece, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.constData()));
        stream.avail_in = static_cast<uInt>(piece.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    };
    feed(head, Z_NO_FLUSH);
    const QByteArray chunk(1024 * 1024, fill);
    for (qint64 left = fill_size; left > 0; left -= chunk.size())
        feed(left >= chunk.size() ? chunk : chunk.left(qsizetype(left)), Z_NO_FLUSH);
    feed(tail, Z_FINISH);
    deflateEnd(&stream);
    return out;
}

} // namespace vex_test
