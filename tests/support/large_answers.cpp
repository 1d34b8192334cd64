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

namespace {

// head, then `piece` as often as it fits, then tail: at most `bound` bytes.
QByteArray filled(const QByteArray& head, const QByteArray& piece, const QByteArray& tail,
                  qsizetype bound)
{
    QByteArray text = head;
    text.reserve(bound);
    while (text.size() + piece.size() + tail.size() <= bound)
        text += piece;
    return text + tail;
}

} // namespace

std::vector<hostile_answer> hostile_answers(qsizetype bound)
{
    const QByteArray row =
        R"({"operation":"查看","id":"8a8a80f0c2","code":"GD20240521","title":"通行费争议工单",)"
        R"("escapeCode":"ESC1","vehicleId":"粤B1D7","createProvinceName":"广东省",)"
        R"("createOrgName":"广东联合电子服务股份有限公司","createTime":"2024-05-01 10:00:00",)"
        R"("timeoutNum":0,"hangUp":0,"offlinePay":1,"type":3,"status":2,"vehicleType":1,)"
        R"("passCount":3,"finishTime":null,"issuerFee":null,"clientFee":"12.50",)"
        R"("otherFee":null,"entryFee":null,"auditProgress":null,"unitProgress":"待审核"},)";
    const QByteArray last = R"(0],"records":"1"})";
    // As deep as a reader should follow, over and over.
    const QByteArray deep = QByteArray(998, '[') + QByteArray(998, ']') + ',';
    return {
        {"many_numbers", filled(R"({"rows":[)", "0,", last, bound), 1},
        {"many_fractions", filled(R"({"rows":[)", "-1.5e-300,", last, bound), 1},
        {"long_string", filled(R"({"rows":[")", "x", "\"," + last, bound), 1},
        {"escaped_string", filled(R"({"rows":[")", R"(\u6d4b\"\\)", "\"," + last, bound), 1},
        {"long_blank_records", filled(R"({"records":")", " ", "1\"}", bound), 1},
        {"deep_and_wide", filled(R"({"rows":[)", deep, last, bound), 1},
        {"past_the_depth", filled(R"({"records":"1","rows":)", "[", "]}", bound), 1},
        {"many_members", filled("{", R"("k":0,)", R"("records":"1"})", bound), 1},
        {"many_empty_objects", filled(R"({"rows":[)", "{},", last, bound), 1},
        {"long_number_after_records", filled(R"({"records":"1","rows":[1)", "1", "]}", bound), 1},
        {"order_rows", filled(R"({"total":"1","page":"1","rows":[)", row, last, bound), 1},
    };
}

} // namespace vex_test
