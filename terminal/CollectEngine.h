#pragma once

#include "cards/Card.h"
#include "common/QDeferred.h"
#include "terminal/Engine.h"

#include <QString>

// The engine of an exit lane: it takes a truck from the vehicle loop to the barrier. The dispenser accepts cards
// while the lane runs; a truck on the loop or a card inserted starts a passage, the cameras are read, the rear plate
// and container readings go to the service bus, which is asked whether the truck may leave; the card then gets a
// usage record and goes back to the driver, or stays in the storage box, and the barrier opens. The passage ends
// with a scan transaction once the barrier has closed; a failed one first hands the card back, then reports the
// error (one that failed at the barrier after the boom was seen opening has its card at rest, and keeps its scan). No
// card is left in the card path: a card the passage does not take is handed back at once, and one the driver does
// not take back goes into the storage box. Created by the terminal for its exit type, without a Qt parent; it talks
// to the terminal's loop, card issuer, barrier, cameras, service bus and next-zone guard. GUI thread only.
class CollectEngine : public Engine
{
    Q_OBJECT

public:
    using Engine::Engine;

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
    void onCardInserted(Card::Ptr card);
    void onDispenserActiveChanged();

    void enableAccept();
    void disableAccept();
    void collectData();
    void requestPermission();
    QDeferred<> sendCollectedData();
    bool shouldReturnCard() const;
    void processCard();
    void presentCard();
    // The card return of a failed passage: after the card-return delay, the card is handed back. Settles only while
    // the engine lives.
    QDeferred<> returnCard();
    // Closes and reports a failed passage once its card is back, from what it was when it failed.
    void closeFailed(const Passage& passage);

    // Presents the card in the card path to the driver for "terminal/collectTimeoutSec"; one the driver leaves is
    // drawn back by the issuer and kept in the storage box. Always resolves.
    QDeferred<> handBack();
    // A card no passage takes: handed back, the passage untouched.
    void refuseCard(const QString& why);
    // The dispenser shows a card at the reader or in the mouth.
    bool cardInPath() const;
    // Idle found a card in the path that no passage holds (left by a run that ended with it inside, or drawn in
    // while the program was down): it goes back to the driver, or into the storage box, before the lane takes the
    // next truck.
    void clearCardPath(const QString& passage);
    // Once acceptance is off: the card handed back, left to the passage that took it, or looked at again later.
    void decideCardPath(const QString& passage);
    // The Idle of this passage, its path clear: cards are taken, and a truck waiting on the loop starts it.
    void idleReady(const QString& passage);

    // Whether a late step of this passage may still act: guarded as every step is, and not for a passage whose truck
    // has left while its card goes back.
    bool awaits(const QString& passage, std::initializer_list<Session::State> states, const QString& step) const;
    void fail(const QString& error);

    // The passage whose truck left the loop while its card is handed back.
    QString m_leaving;
    // Idle is clearing a card out of the path: the lane takes no truck until it is done.
    bool m_clearing = false;
    // A truck came onto the loop while the path was cleared.
    bool m_truckWaiting = false;
    // Cards being handed back.
    int m_handBacks = 0;
};
