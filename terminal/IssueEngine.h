#pragma once

#include "cards/PRAXv1Card.h"
#include "cards/Tag.h"
#include "common/QDeferred.h"
#include "terminal/Engine.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Backend {
class LocalServer;
} // namespace Backend

// The entry lane's engine: a card is made ready on the reader before the truck arrives; the truck on the loop (or
// the driver's button) triggers the cameras; the passage is reported to the weighing server and the front plate to
// the service bus; the driver's button asks for entry, a fresh card is written and presented, and once the driver
// has taken it the barrier opens; the barrier closing behind the truck ends the passage with an issuance. It creates
// and owns the weighing-server client, so an entry lane has one exactly as long as it has this engine. Every
// answer, retry and delayed step acts only for the passage it was started for. GUI thread only.
class IssueEngine : public Engine
{
    Q_OBJECT

public:
    IssueEngine(Terminal* terminal, QObject* parent = nullptr);
    IssueEngine(Terminal* terminal, const Timing& timing, QObject* parent = nullptr);
    ~IssueEngine() override;

    Backend::LocalServer* localServer() const { return m_localServer; }

    void start() override;
    void stop() override;
    void simLoopPresent() override;
    void simLoopFree() override;
    void simButtonPressed() override;

protected:
    void enterState(Session::State prev, Session::State curr) override;
    const ComponentLog& log() const override;
    bool cardInFlight() const override;

private:
    void onVehiclePresent();
    void onVehicleLeft();
    void onButtonPressed();
    void onCardCollected(Tag::Ptr tag);
    void onCardDisposed(Tag::Ptr tag);

    void prepareCard();
    void prepareCardAttempt(QDeferred<> done);
    void scheduleNextAttempt(QDeferred<> done);
    void collectData();
    void onDataCollected(const QString& passage);
    void sendCollectedData();
    void sendDataToLocalServer();
    void requestEntry();
    QSharedPointer<PRAXv1Card> createCard() const;
    void issueCard();
    void presentCard();

    // Settles when the card preparation for the coming passage has ended, with or without a card.
    QDeferred<> m_cardPrepared;
    bool m_preparing = false;
    // The issuer is preparing a card for the engine now.
    bool m_attempting = false;
    Backend::LocalServer* m_localServer;
};
