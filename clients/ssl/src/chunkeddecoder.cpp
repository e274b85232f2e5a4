/*
 * Strips chunked framing from an HTTP response that arrives in pieces of any size, passing the
 * headers through as received and appending only chunk contents after them. feed() queues input in
 * m_pending and runs a state machine until it needs more bytes, so a line or chunk may span calls.
 * Input that does not start like an HTTP response, or is not chunked, goes through unchanged. End
 * states persist until reset(), so each new response needs one.
 */
#include "chunkeddecoder.h"

#include <QList>

void ChunkedDecoder::reset()
{
    m_state = State::Start;
    m_pending.clear();
    m_headers.clear();
    m_left = 0;
}

bool ChunkedDecoder::inChunkedBody() const
{
    // Done is left out: SslAPI::ReadData reports a peer's close as an error only while this holds.
    return m_state == State::Size || m_state == State::Data || m_state == State::DataEnd
        || m_state == State::Trailer;
}

bool ChunkedDecoder::takeLine(QByteArray& line)
{
    const int end = m_pending.indexOf('\n');
    if (end < 0) {
        // Callers tell "wait for more" from "line too long" by m_state, since both return false.
        if (m_pending.size() > MAX_LINE)
            m_state = State::Failed;
        return false;
    }
    // The line keeps its ending, so headers are copied out exactly and a blank line is still
    // recognisable.
    line = m_pending.left(end + 1);
    m_pending.remove(0, end + 1);
    return true;
}

bool ChunkedDecoder::headersChunked() const
{
    // The last coding of the last Transfer-Encoding line decides; names are case-insensitive.
    QByteArray coding;
    const QList<QByteArray> lines = m_headers.split('\n');
    for (const QByteArray& line : lines) {
        const int colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "transfer-encoding")
            continue;
        // "gzip, chunked" yields "chunked"; "chunked, gzip" yields "gzip", and the body then
        // passes through undecoded.
        const QList<QByteArray> codings = line.mid(colon + 1).split(',');
        coding = codings.last().trimmed().toLower();
    }
    return coding == "chunked";
}

bool ChunkedDecoder::feed(const char* data, int size, QByteArray& out)
{
    if (m_state == State::Failed)
        return false;
    if (m_state == State::PassThrough || m_state == State::Done) {
        out.append(data, size);
        return true;
    }
    m_pending.append(data, size);
    for (;;) {
        switch (m_state) {
        case State::Start:
            // "HT" waits for more bytes, while "HX" can no longer match and passes through at
            // once.
            if (m_pending.size() < 5 && QByteArray("HTTP/").startsWith(m_pending))
                return true; // too early to tell
            m_state = m_pending.startsWith("HTTP/") ? State::Headers : State::PassThrough;
            break;
        case State::Headers: {
            QByteArray line;
            if (!takeLine(line))
                return m_state != State::Failed;
            out.append(line);
            m_headers.append(line);
            if (line == "\r\n" || line == "\n")
                m_state = headersChunked() ? State::Size : State::PassThrough;
            break;
        }
        case State::PassThrough:
            out.append(m_pending);
            m_pending.clear();
            return true;
        case State::Size: {
            QByteArray line;
            if (!takeLine(line))
                return m_state != State::Failed;
            QByteArray text = line;
            const int extension = text.indexOf(';');
            if (extension >= 0)
                text.truncate(extension);
            text = text.trimmed();
            // Fifteen hex digits need at most 60 bits, so the value fits a qint64. "1A;x=y" is cut
            // to "1A" and gives 26.
            bool ok = !text.isEmpty() && text.size() <= 15;
            const qint64 value = ok ? text.toLongLong(&ok, 16) : 0;
            if (!ok || value < 0) {
                m_state = State::Failed;
                return false;
            }
            m_left = value;
            m_state = value == 0 ? State::Trailer : State::Data;
            break;
        }
        case State::Data: {
            if (m_pending.isEmpty())
                return true;
            // With 5 bytes left and 3 buffered, this takes 3 and the next call continues with
            // m_left at 2.
            const int take = int(qMin<qint64>(m_left, m_pending.size()));
            out.append(m_pending.constData(), take);
            m_pending.remove(0, take);
            m_left -= take;
            if (m_left == 0)
                m_state = State::DataEnd;
            break;
        }
        case State::DataEnd: {
            QByteArray line;
            if (!takeLine(line))
                return m_state != State::Failed;
            // The line ending after the data belongs to the framing; anything else means the
            // stated size was wrong.
            if (line != "\r\n" && line != "\n") {
                m_state = State::Failed;
                return false;
            }
            m_state = State::Size;
            break;
        }
        case State::Trailer: {
            QByteArray line;
            if (!takeLine(line))
                return m_state != State::Failed;
            // Trailer lines before the blank one are dropped, not written to out.
            if (line == "\r\n" || line == "\n") {
                m_state = State::Done;
                // Whatever follows the response is not ours to decode.
                out.append(m_pending);
                m_pending.clear();
                return true;
            }
            break;
        }
        case State::Done:
            out.append(m_pending);
            m_pending.clear();
            return true;
        case State::Failed:
            return false;
        }
    }
}
