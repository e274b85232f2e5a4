#ifndef KYTESXI_CHUNKEDDECODER_H
#define KYTESXI_CHUNKEDDECODER_H

#include <QByteArray>

// Turns the bytes of one HTTP/1.1 response, in whatever pieces they arrive, into its header
// block followed by its body, with chunked transfer coding removed. A stream that does not start
// as an HTTP response, or whose header block names no chunked coding, passes through unchanged.
// Owned and used by one thread.
class ChunkedDecoder
{
public:
    // Feeds the next bytes; the decoded ones are appended to `out`. False once the chunked
    // framing is found broken (nothing more is decoded after that).
    [[nodiscard]] bool feed(const char* data, int size, QByteArray& out);
    // The chunked body has ended (last chunk and trailer read).
    bool finished() const { return m_state == State::Done; }
    // The stream is chunked and its body has not ended yet.
    bool inChunkedBody() const;
    bool failed() const { return m_state == State::Failed; }
    // A response is under way: its header block or its chunked body is not complete yet.
    bool midResponse() const { return m_state == State::Headers || inChunkedBody(); }
    void reset();

private:
    enum class State { Start, Headers, PassThrough, Size, Data, DataEnd, Trailer, Done, Failed };
    // A line of the header block or of the chunk framing is longer than this: broken framing.
    static constexpr int MAX_LINE = 8192;

    bool headersChunked() const;
    bool takeLine(QByteArray& line);

    State m_state = State::Start;
    QByteArray m_pending; // bytes held until a whole line is there
    QByteArray m_headers;
    qint64 m_left = 0;    // data bytes still owed by the current chunk
};

#endif
