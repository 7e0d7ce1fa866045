#pragma once

#include "tools/SimLane.h"
#include "tools/SimService.h"

#include <QTimer>

// The simulated RFID reader service. It sees only the card at the lane's reader position: while its field is on
// (after "/enable") it reports that card as found, and as removed when it leaves; it creates, reads and writes the
// card's stored payload as the terminal's reader client asks. Info and status are retained; "/card/found",
// "/card/removed" and "/card/autoread" are events. On "/enable" and "/disable" the new status goes out before the
// answer, and a card is reported found only after the answer. Owned by `CardDevicesSim`.
class SimRfidReader : public SimService
{
    Q_OBJECT

public:
    enum State { Init = 0, Idle = 1, Searching = 2, CardFound = 3, Updating = 4, Error = 5 };
    Q_ENUM(State)

    explicit SimRfidReader(SimLane& lane, const QString& base = QStringLiteral("orvo/rfid"),
        const QString& clientId = QStringLiteral("sim-rfid"), QObject* parent = nullptr);

    QStringList methods() const override;
    // {"online", "state", "error", "enabled", "autoread", "foundBeforeReply", "staleCard"}, and the faults still
    // queued.
    QJsonObject snapshot() const override;

    State state() const { return m_state; }
    QString error() const { return m_error; }
    bool isEnabled() const { return m_enabled; }
    bool autoread() const { return m_autoread; }
    // The card last reported found and still in the field; empty when none.
    QString foundUid() const { return m_foundUid; }

    // Puts the reader into Updating or Error (with a text for the status's "error"), or back to Idle; the field goes
    // off. Refuses the other states.
    bool setReaderState(State state, const QString& error = {});

    // On "/enable", report a card in the field at once, before the answer, instead of after it.
    void setFoundBeforeReply(bool on);
    bool foundBeforeReply() const { return m_foundBeforeReply; }

    // A stale card presence: a card that leaves the reader position stays in the field as far as the reader knows
    // (found, no "/card/removed", created, read and written) until another card arrives there.
    void setStaleCard(bool on);
    bool staleCard() const { return m_staleCard; }

    static QString stateName(State state);
    static std::optional<State> stateFromName(const QString& name);

protected:
    void handleRequest(const Request& request) override;
    QJsonObject info() const override;
    QJsonObject deviceStatus() const override;
    QJsonObject failure(int code, const QString& text) const override;
    void onConnected() override;

private:
    void setState(State state);
    void onCardMoved(const QString& uid, SimLane::Place from, SimLane::Place to);
    void scheduleFind();
    void detect();
    QString cardInField() const;

    QJsonObject enable(const QJsonObject& params);
    QJsonObject disable();
    QJsonObject create(const QJsonObject& params);
    QJsonObject write(const QJsonObject& params);
    QJsonObject read(const QJsonObject& params);

    SimLane& m_lane;
    State m_state = Init;
    QString m_error;
    bool m_enabled = false;
    bool m_autoread = false;
    bool m_foundBeforeReply = false;
    bool m_staleCard = false;
    QString m_staleUid; // the card that left while the presence was stale
    QString m_foundUid;
    int m_foundType = 0;
    QTimer m_findTimer;
    bool m_started = false;
};
