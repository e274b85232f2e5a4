// Decoding of HTTP chunked answers over a byte stream, whatever the pieces it arrives in.
#include <gtest/gtest.h>

#include "chunkeddecoder.h"

namespace {

// Feeds whole HTTP answers through a ChunkedDecoder in pieces of a fixed size and compares the
// bytes that come out with the expected ones. feedInPieces does the driving for every test here,
// and the tests then ask the same decoder how the stream ended. Headers pass through unchanged, so
// the expected output starts with them.
const QByteArray kHeaders = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n";
// Sizes are hexadecimal, so A announces ten bytes and the body is 5 + 1 + 10 = 16 bytes. The chunk
// extension and the trailer line must not show up in the output.
const QByteArray kChunked = kHeaders + "5\r\nhello\r\n1;ext=1\r\n \r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n";
const QByteArray kDecoded = kHeaders + "hello 0123456789";

// One out buffer collects the output of all calls. The loop ends at the first feed that fails and
// returns what was decoded until then. The piece size must be positive, or the position would not
// advance.
QByteArray feedInPieces(ChunkedDecoder& decoder, const QByteArray& stream, int piece, bool* ok)
{
    QByteArray out;
    *ok = true;
    for (int at = 0; at < stream.size() && *ok; at += piece)
        *ok = decoder.feed(stream.constData() + at, qMin(piece, stream.size() - at), out);
    return out;
}

TEST(ChunkedDecoderTest, AnyPieceSizeGivesTheSameBody)
{
    // Size 1 cuts inside each CRLF and size line; 100000 exceeds the stream and hands it over in
    // one call.
    for (int piece : {1, 2, 3, 7, 64, 100000}) {
        SCOPED_TRACE(piece);
        ChunkedDecoder decoder;
        bool ok = false;
        EXPECT_EQ(feedInPieces(decoder, kChunked, piece, &ok), kDecoded);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(decoder.finished());
    }
}

TEST(ChunkedDecoderTest, HeaderDecidesWhetherToDecode)
{
    struct Case {
        const char* name;
        QByteArray stream;
        QByteArray expected;
    };
    // Where the header does not call for decoding, this framing must come out byte for byte.
    const QByteArray body = "3\r\nabc\r\n0\r\n\r\n";
    const Case cases[] = {
        {"value with capital C", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + body,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nabc"},
        {"lower-case name", "HTTP/1.1 200 OK\r\ntransfer-encoding:chunked\r\n\r\n" + body,
         "HTTP/1.1 200 OK\r\ntransfer-encoding:chunked\r\n\r\nabc"},
        {"chunked is not the last coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + body,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + body},
        {"no coding", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n" + body,
         "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n" + body},
        {"not HTTP at all", "Transfer-Encoding: chunked\r\n\r\n" + body, "Transfer-Encoding: chunked\r\n\r\n" + body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkedDecoder decoder;
        bool ok = false;
        EXPECT_EQ(feedInPieces(decoder, c.stream, 4, &ok), c.expected);
        EXPECT_TRUE(ok);
    }
}

TEST(ChunkedDecoderTest, BrokenFramingIsAFailure)
{
    // In turn: a size that is not hexadecimal, an X where the CRLF after three data bytes belongs,
    // and a signed size.
    for (const QByteArray& body : {QByteArray("zz\r\nabc\r\n0\r\n\r\n"), QByteArray("3\r\nabcX\r\n0\r\n\r\n"),
                                   QByteArray("-3\r\nabc\r\n0\r\n\r\n")}) {
        SCOPED_TRACE(body.constData());
        ChunkedDecoder decoder;
        bool ok = true;
        feedInPieces(decoder, kHeaders + body, 5, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(decoder.failed());
    }
}

TEST(ChunkedDecoderTest, AnUnfinishedBodyIsReportedAsSuch)
{
    ChunkedDecoder decoder;
    bool ok = false;
    const QByteArray out = feedInPieces(decoder, kHeaders + "5\r\nhel", 3, &ok);
    // Running out of input is no failure, so a caller learns of a cut-off body only from
    // finished().
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, kHeaders + "hel");
    EXPECT_TRUE(decoder.inChunkedBody());
    EXPECT_FALSE(decoder.finished());
}

} // namespace
