#pragma once

#include "cards/Card.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QSharedPointer>
#include <QString>

#include <optional>

// The card payload that circulates between lanes: status, issuing customs office, usage counter and one usage record
// per passage. The entry lane builds a fresh one and has it written; the reader client turns what it reads from an
// inserted card into one (`fromJson`), which the exit lane updates and may have written again. A write carries only
// the records added to this object, never those read from the card.
class PRAXv1Card : public Card
{
public:
    // Template name on the card.
    static const QString Name;

    // One passage.
    struct _Usage
    {
        QString type; // "entry" or "exit"
        QString deviceId;
        QString locationId;
        QDateTime timestamp; // local time, stored to the second
        int usageCounter = 0; // the card's counter when the record was made

        QJsonObject toJson() const;
        // Never fails; ok, when given, is false when a member is present with the wrong JSON type or a counter that
        // is not a non-negative 32-bit integer (the record then holds 0 for it). A timestamp text that does not parse
        // leaves the time invalid without counting as wrong.
        static _Usage fromJson(const QJsonObject& json, bool* ok = nullptr);

        bool operator==(const _Usage& other) const;
        bool operator!=(const _Usage& other) const { return !(*this == other); }
    };

    PRAXv1Card();

    // Builds a card from a card document (UID, type, template, payload). Returns null when the payload does not read
    // as a valid card (see isValid), so a damaged card is reported like an unknown one.
    static QSharedPointer<PRAXv1Card> fromJson(const QJsonObject& json);

    QJsonObject data() const override;
    // Takes the payload apart into status, customs id, counter and the records read. Missing members read as their
    // defaults (a card the reader has just created has an empty payload); a payload that is malformed or holds a
    // number out of range changes nothing and leaves the card invalid.
    void setData(const QJsonObject& data) override;

    // False after setData refused a payload; a new card is valid.
    bool isValid() const { return m_valid; }

    QString status() const { return m_status; }
    void setStatus(const QString& status) { m_status = status; }
    int customsId() const { return m_customsId; }
    void setCustomsId(int customsId) { m_customsId = customsId; }
    int usageCounter() const { return m_usageCounter; }

    // Adds n (negative decreases). Refuses, leaving the counter unchanged, a result below 0 or beyond the 32-bit
    // range, and returns false then.
    bool incrUsageCounter(int n);

    QList<_Usage> usageLogs() const { return m_cardLog; }
    std::optional<_Usage> lastUsage() const;

    // Adds a record made now, with the counter as it stands.
    void addUsageLog(const QString& type, const QString& deviceId, const QString& locationId);
    void addUsageLog(const _Usage& usage);

private:
    QString m_status;
    int m_customsId = 0;
    int m_usageCounter = 0;
    QList<_Usage> m_cardLog;
    QList<_Usage> m_newLog;
    bool m_valid = true;
};

Q_DECLARE_METATYPE(QSharedPointer<PRAXv1Card>)
