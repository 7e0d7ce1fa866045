#pragma once

#include "tools/SimLane.h"
#include "tools/SimService.h"

#include <QMap>

#include <functional>

// The simulated card dispenser service: the motorised card path of the lane. It moves cards between the cartridge,
// the reader position, the mouth and the storage box as the terminal's dispenser client asks ("/issue", "/accept",
// "/eject", "/dispose"), takes in a card that the driver inserts while acceptance is on, and lets the driver take a
// card from the mouth. One movement at a time: requests queue behind the one in progress. Info and status are
// retained; "/card/inserted", "/card/removed" and "/card/disposed" are events. Owned by `CardDevicesSim`.
class SimDispenser : public SimService
{
    Q_OBJECT

public:
    static const QString EntryModel; // "ELR19093", issues cards from its cartridge
    static const QString ExitModel; // "ELG0909", takes cards back

    // When the status that shows a movement goes out, relative to the answer.
    enum class StatusOrder { BeforeReply, AfterReply, None };
    Q_ENUM(StatusOrder)
    // When "/card/disposed" goes out, relative to the answer; None loses it.
    enum class EventOrder { BeforeReply, AfterReply, None };
    Q_ENUM(EventOrder)
    // What the driver does with a card ejected to the mouth.
    enum class DriverPolicy { Never, TakeInstantly, TakeAfter };
    Q_ENUM(DriverPolicy)

    explicit SimDispenser(SimLane& lane, const QString& base = QStringLiteral("orvo/dispenser"),
        const QString& clientId = QStringLiteral("sim-dispenser"), QObject* parent = nullptr);

    // Each start is the service anew, as a restarted one: acceptance off until it is told again.
    void start(const QString& host, quint16 port) override;
    QStringList methods() const override;
    // {"online", "model", "active", "jammed", "doorOpen", "boxFull", "acceptEnabled", "cartridge",
    // "cartridgePercent", "jamNext", "statusOrder", "disposedOrder", "removedEventFirst"}, and the faults still
    // queued.
    QJsonObject snapshot() const override;

    QString model() const { return m_model; }
    void setModel(const QString& model);

    // Cards a full cartridge holds, for the fill level; at least 1.
    int cartridgeCapacity() const { return m_capacity; }
    void setCartridgeCapacity(int capacity);
    // Below this level the cartridge reads "low".
    void setLowPercent(int percent);
    // Adds blank cards to, or takes cards from the back of, the cartridge until it holds count cards.
    void setCartridge(int count);
    // The status's "cartridge": the text set here when not empty; otherwise "none" for the exit model, which has no
    // cartridge, and "empty", "low" or "ok" from the level.
    QString cartridgeText() const;
    void setCartridgeText(const QString& text);
    int cartridgePercent() const;

    bool isActive() const { return m_active; }
    void setActive(bool active);
    // Movements are refused while jammed; clearing is the technician's maintenance.
    bool isJammed() const { return m_jammed; }
    void setJammed(bool jammed);
    bool isDoorOpen() const { return m_doorOpen; }
    void setDoorOpen(bool open);
    bool isBoxFull() const { return m_boxFull; }
    void setBoxFull(bool full);
    bool isAcceptEnabled() const { return m_acceptEnabled; }
    bool isBusy() const { return m_busy; }

    // The next request of the method jams the card path instead of moving (answered with code 3).
    bool jamNext(const QString& method);
    // Defaults: status before the answer for "/issue" and "/dispose", after it (by the sensor time) for "/accept"
    // and "/eject", whose callers wait for the sensor change that follows the answer. A negative delay means the
    // sensor time.
    bool setStatusOrder(const QString& method, StatusOrder order, int delayMs = -1);
    // Default: before the answer.
    void setDisposedOrder(EventOrder order);
    // Default true: "/card/removed" goes out before the status that shows the mouth empty.
    void setRemovedEventFirst(bool first);

    // Default Never; the driver takes the card delayMs after the status shows it in the mouth.
    void setDriverPolicy(DriverPolicy policy, int delayMs = 0);
    DriverPolicy driverPolicy() const { return m_driverPolicy; }
    // "never", "instantly", "after".
    static QString driverPolicyName(DriverPolicy policy);
    static std::optional<DriverPolicy> driverPolicyFromName(const QString& name);
    int driverDelayMs() const { return m_driverDelayMs; }

    // The driver inserts a card from the hand into the mouth. Returns why it is refused, or an empty text: the card
    // is then drawn in to the reader position and reported with "/card/inserted".
    QString insertCard(const QString& uid);
    // The same with a card from elsewhere, put into the driver's hand first (and kept there when refused).
    QString insertCard(const SimCard& card);
    // The driver takes the card in the mouth; false when there is none.
    bool takeCard();

protected:
    void handleRequest(const Request& request) override;
    QJsonObject info() const override;
    QJsonObject deviceStatus() const override;
    QJsonObject failure(int code, const QString& text) const override;

private:
    struct Refusal
    {
        int code = 0;
        QString text;
    };
    struct Order
    {
        StatusOrder order = StatusOrder::BeforeReply;
        int delayMs = -1;
    };

    void enqueue(std::function<void()> job);
    void pump();
    void run(const Request& request);
    std::optional<Refusal> check(const QString& method) const;
    void finishMove(const Request& request, const std::optional<Fault>& fault);
    void drawIn(const QString& uid);
    void startDriver(const QString& uid);
    // Moves a card without the lane's change triggering a status of its own.
    void moveCard(const QString& uid, SimLane::Place to);
    void onCardMoved();

    SimLane& m_lane;
    QString m_model;
    int m_capacity = 100;
    int m_lowPercent = 20;
    QString m_cartridgeText;
    bool m_active = true;
    bool m_jammed = false;
    bool m_doorOpen = false;
    bool m_boxFull = false;
    bool m_acceptEnabled = false;
    bool m_busy = false;
    bool m_ownMove = false;
    QStringList m_jamNext;
    QMap<QString, Order> m_statusOrders;
    EventOrder m_disposedOrder = EventOrder::BeforeReply;
    bool m_removedEventFirst = true;
    DriverPolicy m_driverPolicy = DriverPolicy::Never;
    int m_driverDelayMs = 0;
    quint64 m_presentations = 0;
    QList<std::function<void()>> m_jobs;
};
