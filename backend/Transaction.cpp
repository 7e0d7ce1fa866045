/*
 * Implements the card transaction record: plain setters, a single table that maps each type to its
 * wire name in both directions, a factory that fills in a fresh uuid, the current time and the
 * external id "0", and the two renderings (the log line and the upload body).
 */
#include "backend/Transaction.h"

#include "common/Utils.h"

#include <QJsonValue>
#include <QMap>
#include <QUuid>

namespace Backend {

namespace {

    // A function-local static, so the table is built on first use and shared by typeToStr and
    // strToType.
    const QMap<Transaction::Type, QString>& wireNames()
    {
        static const QMap<Transaction::Type, QString> names {
            { Transaction::Issuance, QStringLiteral("ISSUANCE") },
            { Transaction::Scan, QStringLiteral("SCAN") },
            { Transaction::Collection, QStringLiteral("COLLECTION") },
            { Transaction::ErrorReport, QStringLiteral("ERROR_REPORT") },
        };
        return names;
    }

} // namespace

Transaction::Transaction(QObject* parent)
    : QObject(parent)
{
}

void Transaction::setType(Type type)
{
    m_type = type;
}

void Transaction::setTimestamp(const QDateTime& timestamp)
{
    m_timestamp = timestamp;
}

void Transaction::setDeviceSerial(const QString& deviceSerial)
{
    m_deviceSerial = deviceSerial;
}

void Transaction::setCardUid(const QString& cardUid)
{
    m_cardUid = cardUid;
}

void Transaction::setUuid(const QString& uuid)
{
    m_uuid = uuid;
}

void Transaction::setVorezDbId(const QString& vorezDbId)
{
    m_vorezDbId = vorezDbId;
}

void Transaction::setErrorDetails(const QString& errorDetails)
{
    m_errorDetails = errorDetails;
}

QString Transaction::typeToStr(Type type)
{
    // QMap::value gives an empty QString for a key not in the table, so a number outside the four
    // yields an empty wire name.
    return wireNames().value(type);
}

Transaction::Type Transaction::strToType(const QString& text)
{
    const auto& names = wireNames();
    // A linear walk over the four entries, case-insensitive: "scan" or "Scan" both give Scan.
    for (auto it = names.cbegin(); it != names.cend(); ++it) {
        if (it.value().compare(text, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    // Empty, unknown or misspelled text cannot be told apart from "ISSUANCE" by the caller.
    return Issuance;
}

QString Transaction::createUid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Transaction::Ptr Transaction::create(
    Type type, const QString& deviceSerial, const QString& cardUid, const QString& errorDetails)
{
    // Left without a parent, because the shared pointer owns it; its SendDetails keep their
    // defaults: "PENDING", no attempts, no schedule.
    Ptr transaction(new Transaction);
    transaction->setType(type);
    transaction->setDeviceSerial(deviceSerial);
    transaction->setCardUid(cardUid);
    transaction->setErrorDetails(errorDetails);
    transaction->setUuid(createUid());
    // Local time here; toJson converts it to UTC before sending.
    transaction->setTimestamp(QDateTime::currentDateTime());
    transaction->setVorezDbId(QStringLiteral("0"));
    return transaction;
}

QString Transaction::toString() const
{
    // The card's identifier came from the reader and the uuid may have come back from a stored row: neither may
    // break the log line.
    return QStringLiteral("%1 (type=%2, cardUid=%3, created=%4)")
        .arg(Utils::printable(m_uuid), typeToStr(m_type), Utils::printable(m_cardUid),
            m_timestamp.toString(Qt::ISODate));
}

QJsonObject Transaction::toJson() const
{
    // An invalid time is sent as an empty string rather than as a malformed date.
    const QString timestamp = m_timestamp.isValid() ? m_timestamp.toUTC().toString(Qt::ISODate) : QString();
    // errorDetails is sent as JSON null for every type except ErrorReport, even when a text was
    // set.
    return QJsonObject {
        { QStringLiteral("type"), typeToStr(m_type) },
        { QStringLiteral("timestamp"), timestamp },
        { QStringLiteral("deviceSerial"), m_deviceSerial },
        { QStringLiteral("cardUid"), m_cardUid },
        { QStringLiteral("transactionUid"), m_uuid },
        { QStringLiteral("vorezDbRecordId"), m_vorezDbId },
        { QStringLiteral("errorDetails"),
            m_type == ErrorReport ? QJsonValue(m_errorDetails) : QJsonValue(QJsonValue::Null) },
    };
}

} // namespace Backend
