#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Backend {

// The card transaction a finished or failed passage leaves for the card back office, with its own upload
// bookkeeping. Built by the lane engines, kept by the local store until the back office accepts it, and rebuilt
// from its row for every upload attempt; shared by pointer, never parented.
class Transaction : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Type type READ type)
    Q_PROPERTY(QDateTime timestamp READ timestamp)
    Q_PROPERTY(QString deviceSerial READ deviceSerial)
    Q_PROPERTY(QString cardUid READ cardUid)
    Q_PROPERTY(QString uuid READ uuid)
    Q_PROPERTY(QString vorezDbId READ vorezDbId)
    Q_PROPERTY(QString errorDetails READ errorDetails)

public:
    using Ptr = QSharedPointer<Transaction>;

    // A fixed underlying type: a number read from elsewhere may fall outside the four, and typeToStr says so.
    enum Type : int { Issuance = 0, Scan = 1, Collection = 2, ErrorReport = 3 };
    Q_ENUM(Type)

    // Where an upload stands: "PENDING" until the back office accepts it ("OK") or refuses it for good ("FAILED").
    struct SendDetails
    {
        QString sendStatus = QStringLiteral("PENDING");
        QDateTime sendDate;
        QDateTime sendSchedDate;
        int sendAttempts = 0;
        int respStatus = 0;
        QJsonObject respData;
    };

    explicit Transaction(QObject* parent = nullptr);

    Type type() const { return m_type; }
    QDateTime timestamp() const { return m_timestamp; }
    QString deviceSerial() const { return m_deviceSerial; }
    QString cardUid() const { return m_cardUid; }
    QString uuid() const { return m_uuid; }
    QString vorezDbId() const { return m_vorezDbId; }
    QString errorDetails() const { return m_errorDetails; }
    SendDetails& sendDetails() { return m_sendDetails; }
    const SendDetails& sendDetails() const { return m_sendDetails; }

    void setType(Type type);
    void setTimestamp(const QDateTime& timestamp);
    void setDeviceSerial(const QString& deviceSerial);
    void setCardUid(const QString& cardUid);
    void setUuid(const QString& uuid);
    void setVorezDbId(const QString& vorezDbId);
    void setErrorDetails(const QString& errorDetails);

    // The wire name ("ISSUANCE", "SCAN", "COLLECTION", "ERROR_REPORT"); empty for a value that has none.
    static QString typeToStr(Type type);
    // The type whose wire name equals text ignoring case; Issuance for any other text.
    static Type strToType(const QString& text);
    // A fresh random UUID, 36 lower-case characters without braces.
    static QString createUid();
    // A pending record made now, with a fresh uuid and the external record id "0".
    static Ptr create(Type type, const QString& deviceSerial, const QString& cardUid, const QString& errorDetails);

    // One line for the log: uuid, type, card and creation time.
    QString toString() const;
    // The body of the back office's transaction upload; the bookkeeping is not part of it.
    QJsonObject toJson() const;

private:
    Type m_type = Issuance;
    QDateTime m_timestamp;
    QString m_deviceSerial;
    QString m_cardUid;
    QString m_uuid;
    QString m_vorezDbId;
    QString m_errorDetails;
    SendDetails m_sendDetails;
};

} // namespace Backend
