/*
 * Sends one GET to the peer's "/fence" through a manager kept for the object's life, so a
 * connection the peer left open serves the next call; run() waits until the reply finishes or
 * timeoutMs ends.
 */
#include "support/HttpRoundTrip.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

HttpRoundTrip::HttpRoundTrip(std::optional<QSslConfiguration> tls)
    : m_tls(std::move(tls))
    , m_manager(std::make_unique<QNetworkAccessManager>())
{
}

HttpRoundTrip::~HttpRoundTrip() = default;

bool HttpRoundTrip::run(const QHostAddress& address, quint16 port, int timeoutMs)
{
    QUrl url;
    url.setScheme(m_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(address.toString());
    url.setPort(port);
    url.setPath(QStringLiteral("/fence"));
    QNetworkRequest request(url);
    if (m_tls)
        request.setSslConfiguration(*m_tls);
    QNetworkReply* reply = m_manager->get(request);
    const bool finished = waitUntil([reply] { return reply->isFinished(); }, timeoutMs);
    // Only a reply with an HTTP status counts: one that finished on a transport error has none.
    const bool answered = finished && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (!finished)
        reply->abort();
    reply->deleteLater();
    return answered;
}
