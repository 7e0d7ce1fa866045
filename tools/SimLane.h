#pragma once

#include "tools/SimCard.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

// The physical side of a simulated lane: every card and where it is. A card is in exactly one place: the cartridge
// (a queue, issued from its head), the reader position or the mouth (one card each), the storage box, or outside in
// the driver's hand. The simulated dispenser moves cards between places, the simulated reader sees the card at the
// reader position; tests read the places to check that no card is lost or doubled. Owned by `CardDevicesSim`.
class SimLane : public QObject
{
    Q_OBJECT

public:
    enum Place { Nowhere = 0, Cartridge, Reader, Mouth, Box, Hand };
    Q_ENUM(Place)

    // One card movement, in the order of the lane's sequence numbers.
    struct Move
    {
        quint64 seq = 0;
        QString uid;
        Place from = Nowhere;
        Place to = Nowhere;
    };

    explicit SimLane(QObject* parent = nullptr);

    // "cartridge", "reader", "mouth", "box", "hand"; "" for Nowhere.
    static QString placeName(Place place);
    static Place placeFromName(const QString& name);

    // Puts a new card into a place (at the back of a queue). Refused when the UID is empty or already known, the
    // place is Nowhere, or the reader position or mouth is taken.
    bool addCard(const SimCard& card, Place place);
    // Adds blank cards with fresh UIDs at the back of the cartridge; returns their UIDs.
    QStringList addBlankCards(int count);
    // Takes a card out of the lane altogether (a technician empties the cartridge).
    bool removeCard(const QString& uid);
    // A UID of 14 hex characters that no card of the lane has.
    QString newUid();

    bool hasCard(const QString& uid) const { return m_cards.contains(uid); }
    // The card's content; a card with an empty UID when unknown.
    SimCard card(const QString& uid) const { return m_cards.value(uid); }
    // Replaces the content of a known card (same UID).
    bool updateCard(const SimCard& card);
    // Gives a known card these defects (and no others).
    bool setCardFaults(const QString& uid, SimCard::Faults faults);
    QStringList cardUids() const { return m_cards.keys(); }

    Place placeOf(const QString& uid) const;
    // In order: the cartridge from its head, the box and the hand from the oldest.
    QStringList cardsIn(Place place) const;
    // The card at the reader position or in the mouth, the head of the cartridge, the last card put into the box or
    // hand; empty when there is none.
    QString cardAt(Place place) const;
    int count(Place place) const { return cardsIn(place).size(); }

    // Moves a known card; refused when the target is Nowhere or a taken reader position or mouth.
    bool move(const QString& uid, Place to);

    QList<Move> moves() const { return m_moves; }

    // Descriptions of every broken rule: a known card in no place or in two, an unknown card in a place. Empty when
    // the lane is sound.
    QStringList invariantViolations() const;

    // One increasing number for everything that happens on the lane (movements, requests, publications), so the
    // order of events across both services can be checked: the simulation's when it gave one, else the lane's own.
    quint64 nextSeq() { return m_sequence ? m_sequence() : ++m_seq; }
    void setSequence(std::function<quint64()> sequence) { m_sequence = std::move(sequence); }

signals:
    void cardMoved(const QString& uid, SimLane::Place from, SimLane::Place to);
    // The content of a card changed (formatted, written, faults).
    void cardChanged(const QString& uid);
    // Anything changed: a card added, removed, moved or rewritten.
    void changed();

private:
    QStringList* queueOf(Place place);
    void take(const QString& uid, Place place);
    void put(const QString& uid, Place place);

    QMap<QString, SimCard> m_cards;
    QStringList m_cartridge;
    QString m_reader;
    QString m_mouth;
    QStringList m_box;
    QStringList m_hand;
    QList<Move> m_moves;
    quint64 m_seq = 0;
    std::function<quint64()> m_sequence;
    quint64 m_uidCounter = 0;
};

Q_DECLARE_METATYPE(SimLane::Place)
