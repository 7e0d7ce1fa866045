#include "support/HttpRoundTrip.h"

#include <QList>

HttpRoundTrip::HttpRoundTrip(std::optional<QSslConfiguration> tls)
    : m_tls(std::move(tls))
{
}

HttpRoundTrip::~HttpRoundTrip() = default;

bool HttpRoundTrip::run(const QHostAddress& address, quint16 port, int timeoutMs)
{
    const bool reused
        = m_socket && m_socket->state() == QAbstractSocket::ConnectedState && m_address == address && m_port == port;
    if (!reused)
        m_socket.reset();
    Outcome outcome = exchange(address, port, timeoutMs);
    // A kept connection the peer closed meanwhile: once more on a new one.
    if (outcome == Outcome::Closed && reused)
        outcome = exchange(address, port, timeoutMs);
    return outcome == Outcome::Answered;
}

HttpRoundTrip::Outcome HttpRoundTrip::exchange(const QHostAddress& address, quint16 port, int timeoutMs)
{
    if (!m_socket) {
        m_socket = std::make_unique<QSslSocket>();
        m_address = address;
        m_port = port;
        if (m_tls) {
            m_socket->setSslConfiguration(*m_tls);
            m_socket->connectToHostEncrypted(address.toString(), port);
        } else {
            m_socket->connectToHost(address, port);
        }
    }
    m_socket->write("GET /fence HTTP/1.1\r\nHost: " + address.toString().toLatin1() + "\r\nContent-Length: 0\r\n\r\n");

    QByteArray answer;
    int headerEnd = -1;
    qint64 length = 0;
    bool closes = false;
    const auto complete = [&] {
        answer += m_socket->readAll();
        if (headerEnd < 0) {
            headerEnd = answer.indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return false;
            const QList<QByteArray> lines = answer.left(headerEnd).split('\n');
            for (const QByteArray& line : lines) {
                const int colon = line.indexOf(':');
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed().toLower();
                if (colon > 0 && name == "content-length")
                    length = value.toLongLong();
                if (colon > 0 && name == "connection" && value == "close")
                    closes = true;
            }
        }
        return answer.size() - (headerEnd + 4) >= length;
    };
    bool whole = false;
    const bool ended = waitUntil(
        [&] {
            whole = complete();
            return whole || m_socket->state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
    if (ended && whole) {
        if (closes || m_socket->state() != QAbstractSocket::ConnectedState)
            m_socket.reset();
        return Outcome::Answered;
    }
    const bool unanswered = answer.isEmpty();
    m_socket.reset();
    return ended && unanswered ? Outcome::Closed : Outcome::TimedOut;
}
