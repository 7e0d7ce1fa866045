#pragma once

#include <QFlags>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// One physical card of the simulated lane: what the reader service would find in its memory (UID, technology, the
// template it was formatted with and the stored payload) and the defects a test gives it. A plain value; the lane
// (`SimLane`) keeps one per card and the reader service changes it through `format` and `write`.
struct SimCard
{
    // Defects of a card, seen only by the reader service.
    enum Fault {
        NoFault = 0x0,
        Unreadable = 0x1, // every read, create and write fails
        WriteFails = 0x2, // a write or create fails and changes nothing
        WriteCorrupts = 0x4, // a write is half done and leaves the card unreadable
        Undetectable = 0x8, // the reader never reports it in its field
    };
    Q_DECLARE_FLAGS(Faults, Fault)

    QString uid; // 14 hex characters
    int type = 4; // MIFARE Classic 1K
    QString templateName; // "" for a blank card, "PRAXv1", or a foreign template
    QJsonObject data; // stored payload, kept as written (a malformed one included)
    Faults faults = NoFault;

    // A card straight from the factory: no template, no payload.
    static SimCard blank(const QString& uid);

    // The payload a card is formatted with: {"info": {"version": 0, "customsId": 0, "status": "available"},
    // "usageCounter": 0, "usageLog": []}.
    static QJsonObject blankPayload();

    // Formats the card with a template: the template is set and the payload reset to `blankPayload`.
    void format(const QString& name);

    // Merges a written payload into the stored one: "usageLog" elements are appended to the stored records, every
    // other member replaces the stored one. A stored "usageLog" that is not an array is replaced.
    void write(const QJsonObject& payload);

    // The card document a reader answers with: {"uid", "type", "template", "data"}, where "data" is the stored
    // payload with only its last `usageLogs` records (all of them when negative). A blank card has an empty "data".
    QJsonObject document(int usageLogs = -1) const;

    // The whole card for the control channel and the state snapshot: the document with every record and the faults.
    QJsonObject toJson() const;
    // Reads what toJson writes; "uid" is required, the rest defaults as above. Sets error and returns a card with an
    // empty UID when the object does not describe a card.
    static SimCard fromJson(const QJsonObject& json, QString* error = nullptr);

    static QStringList faultNames(Faults faults);
    // "unreadable", "writeFails", "writeCorrupts", "undetectable", "none"; ok is false for any other name.
    static Fault faultFromName(const QString& name, bool* ok = nullptr);

    // The records as stored, or an empty array when the stored payload has none.
    QJsonArray usageLog() const;

    bool operator==(const SimCard& other) const;
    bool operator!=(const SimCard& other) const { return !(*this == other); }
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SimCard::Faults)
