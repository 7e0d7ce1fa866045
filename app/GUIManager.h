#pragma once

#include "app/ControlChannel.h"
#include "app/Diagnostics.h"
#include "app/EventManager.h"
#include "app/SessionManager.h"
#include "common/MqttClient.h"
#include "system/Inspector.h"
#include "terminal/Session.h"
#include "terminal/Terminal.h"

#include <QColor>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class Config;
class QQmlApplicationEngine;
class QQmlContext;
class QQuickWindow;
class ShownFrames;

namespace manager {
class Update;
} // namespace manager

// The one object between the lane and the touch-screen interface. It owns the QML engine with the Greek translator,
// the application's broker connection, the system inspector client, the terminal (and through it the whole lane), the
// diagnostics built on the terminal, the maintenance login and the event log.
// It picks the screen the interface shows (the interface shows only the page named by `screen`) and the lane message
// in the current language and in English, following the vehicle session, the terminal's state and the next zone; it
// switches the language, opens the maintenance login from the header gesture, records start-up, login and logout in
// the event log, carries out the back office's commands, asks for exit, reboot and shutdown, and reacts to
// configuration changes. It holds the control channel on the application's broker connection (ControlChannel) and
// shows what the channel asks for: the idle or out-of-order screen as the broker comes and goes, and the pages of a
// remote card-path test.
// Built and loaded by main on the configuration store, which outlives it. GUI thread only.
//
// Which screen and message a situation gives is a pure function (decide), so it can be checked as a table; the class
// gathers the situation and applies the outcome.
class GUIManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString messageTr READ messageTr NOTIFY messageTrChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString container READ container NOTIFY containerChanged)
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged)
    Q_PROPERTY(bool showErrorDesc READ showErrorDesc WRITE setShowErrorDesc NOTIFY showErrorDescChanged)
    Q_PROPERTY(int displayOffMin READ displayOffMin WRITE setDisplayOffMin NOTIFY displayOffMinChanged)
    Q_PROPERTY(int shutdownDelaySec READ shutdownDelaySec WRITE setShutdownDelaySec NOTIFY shutdownDelaySecChanged)
    Q_PROPERTY(QColor screenSaverBg READ screenSaverBg NOTIFY screenSaverBgChanged)
    Q_PROPERTY(QString screenSaverImg READ screenSaverImg NOTIFY screenSaverImgChanged)
    Q_PROPERTY(Diagnostics* diagnostics READ diagnostics NOTIFY diagnosticsChanged)
    Q_PROPERTY(manager::Update* update READ update NOTIFY updateChanged)

public:
    // The interface and its translation as the program has them in its resources.
    static const QUrl MainUrl; // "qrc:/qml/main.qml"
    static const QString TranslationFile; // ":/qml/translations/prax-terminal-ui_el_GR.qm"

    // Screen names.
    static const QString Busy;
    static const QString CollectScreen;
    static const QString DispenseScreen;
    static const QString ErrorScreen;
    static const QString InitPage;
    static const QString Login;
    static const QString OutOfOrder;
    static const QString Settings;
    static const QString Success;

    // The configuration keys and their defaults, as the program opens its store with them.
    static const QVariantMap& Defaults();

    // What tests shorten; the defaults are the lane's.
    struct Timing
    {
        int initMs = 10000; // "Busy" with "Initializing" at construction
        int busyMs = 30000; // "Busy" in Init, and on exit, reboot and shutdown
        int loginMs = 15000; // "Login" from the header gesture
        int exitDelayMs = 2000; // from the exit request to the end of the event loop
        qint64 minuteMs = 60000; // one minute of "gui/displayOffMin"
        int sessionMs = SessionManager::DefaultTimeoutMs; // a maintenance session after its last login
        Diagnostics::Timing diagnostics; // the pauses of a card-path test
        int testResultMs = 10000; // "Success" or "ErrorScreen" at the end of a remote card-path test
        // A broker change not connected by then, or on which none of the lane's device services has been heard,
        // returns to the last settings that worked.
        int brokerFallbackMs = 30000;
    };

    // How the controller reaches outside itself; the defaults are the program's.
    struct Options
    {
        Timing timing;
        // Ends the event loop with a status.
        std::function<void(int)> exit;
        QString translationFile = TranslationFile;
        QUrl mainUrl = MainUrl;
        // Where the cameras look for their settings file; the program's directory when empty.
        QString programDirectory;
        // Where the cameras' pushes are taken: every address of the terminal; tests keep to the loopback.
        QHostAddress cameraListenAddress { QHostAddress::Any };
        // The event log's file; "events.ini" in the program directory above when empty.
        QString eventFile;
        // "Now" of the event log's records and the diagnostics' report; the system clock when empty.
        std::function<QDateTime()> now;
        // Where the diagnostics look for the USB devices and the SD card, and write the report; the board's own
        // places and the working directory when empty.
        QString usbRoot;
        QString sdCardDevice;
        QString reportFolder;
        // Where a picture of every frame whose words changed is written, numbered and named after them
        // ("007-Success-Thank-you-ABC1234.png"); none when empty. For a desk run on a display of its own.
        QString screenshotFolder = qEnvironmentVariable("LANE_SCREENSHOT_DIR");
        // Whether construction ends by starting the terminal, as the program does. A test of the controller's own
        // screens leaves it in Init (and may start it itself), where a started one would judge its peers.
        bool startsTerminal = true;
    };

    // What a screen decision looks at.
    struct Situation
    {
        Terminal::State terminalState = Terminal::Init;
        QString reason; // the terminal's
        QString laneType; // the terminal's type
        Session::State session = Session::Stopped;
        QString sessionError;
        bool zoneOccupied = false;
        bool buttonPressed = false; // the session's
        bool maintenance = false; // a maintenance session is active
        bool resultHeld = false; // a remote test's result page is shown for its time
        QString screen; // the screen shown
        QString message;
        QString messageTr;
    };

    // What asks for a decision.
    enum class Trigger {
        Idle, // setIdleScreen: a time-out, the terminal's state or type, the broker connection
        SessionState, // the session entered its state
        Zone, // the next zone's occupancy changed
    };

    // The screen to show (empty: leave it), with a time-out (0: none), and both message lines afterwards.
    struct Outcome
    {
        QString screen;
        int timeoutMs = 0;
        QString message;
        QString messageTr;

        bool operator==(const Outcome& other) const
        {
            return screen == other.screen && timeoutMs == other.timeoutMs && message == other.message
                && messageTr == other.messageTr;
        }
    };

    static Outcome decide(Trigger trigger, const Situation& situation, const Timing& timing);
    static Outcome decide(Trigger trigger, const Situation& situation) { return decide(trigger, situation, Timing()); }
    // The display-off interval of that many minutes: none (0) for 0 or less, at most the longest a timer takes.
    static int displayOffInterval(qint64 minutes, qint64 minuteMs = 60000);
    // The process's log level and outputs from "log/...": applied at construction and on every change, and by the
    // program before it builds anything that may log.
    static void applyLogSettings(const Config& config);

    explicit GUIManager(Config& config);
    GUIManager(Config& config, Options options);
    ~GUIManager() override;

    // Loads the interface and applies the configured language; false, after an "ERROR: " line, when the interface
    // gives no window.
    bool load();

    QString screen() const { return m_screen; }
    void setScreen(const QString& value);
    QString deviceId() const;
    QString language() const { return m_language; }
    void setLanguage(const QString& locale);
    QString dynTr() const { return {}; }
    QString message() const { return m_message; }
    QString messageTr() const { return m_messageTr; }
    QString plate() const { return m_plate; }
    QString container() const { return m_container; }
    bool showCursor() const;
    void setShowCursor(bool value);
    bool showErrorDesc() const;
    void setShowErrorDesc(bool value);
    int displayOffMin() const;
    void setDisplayOffMin(int value);
    int shutdownDelaySec() const;
    void setShutdownDelaySec(int value);
    QColor screenSaverBg() const;
    QString screenSaverImg() const;
    Diagnostics* diagnostics() const { return m_diagnostics.get(); }
    manager::Update* update() const;

    // A technician is logged in: the settings, while shown, are not replaced by an idle screen.
    bool maintenanceActive() const { return m_sessions->sessionActive(); }
    SessionManager& sessionManager() { return *m_sessions; }
    EventManager& eventManager() { return *m_events; }

    Terminal& terminal() { return *m_terminal; }
    manager::Inspector& inspector() { return *m_inspector; }
    manager::MqttClient& mqtt() { return m_mqtt; }
    QQmlApplicationEngine* engine() const { return m_engine.get(); }
    bool isDisplayOffTimerActive() const { return m_displayOffTimer.isActive(); }
    int displayOffTimerInterval() const { return m_displayOffTimer.interval(); }
    bool isScreenTimerActive() const { return m_screenTimer.isActive(); }
    ControlChannel& channel() { return *m_channel; }
    // The situation as the controller sees it now.
    Situation situation() const;

signals:
    void screenChanged();
    void deviceIdChanged();
    void languageChanged();
    void settingsAccessGranted();
    void settingsAccessDenied();
    void messageChanged();
    void messageTrChanged();
    void plateChanged();
    void containerChanged();
    void showCursorChanged();
    void showErrorDescChanged();
    void displayOffMinChanged();
    void shutdownDelaySecChanged();
    // Declared for the interface and never emitted.
    void errorOccured(QString error);
    void diagnosticsChanged();
    void updateChanged();
    void screenSaverBgChanged();
    void screenSaverImgChanged();

public slots:
    void settingsLoginRequest(QString pin);
    void settingsLogoutRequest();
    void setIdleScreen();
    void setOutOfOrderScreen(QString message);
    void setScreen(QString value, int timeout);
    void setMaintenanceScreen();
    void shutdownRequest();
    void rebootRequest();
    void exitRequest();

private:
    void setupQml();
    void wire();
    void apply(const Outcome& outcome);
    void showBusy(int timeoutMs, const char* message);
    void setMessage(const QString& message);
    void setMessageTr(const QString& messageTr);
    void setPlate(const QString& plate);
    void setContainer(const QString& container);

    void onScreenTimeout();
    void onScreenChanged();
    // Follows the window's frames (ShownFrames): a change of what the page shows is logged once it is on the screen
    // ("Shown : "), and pictured into the screenshot folder when there is one.
    void watchFrames(QQuickWindow* window);
    // What the page shows, for the "Shown" line and a screenshot's name: "<screen> | <its own words> | <plate> |
    // <container>", the words in English, a part empty where the page shows none.
    QString shownText() const;
    void onDisplayOffTimeout();
    void onSessionStateChanged(Session::State prev, Session::State curr);
    void onZoneChanged();
    void onReadingsChanged();
    void onCommandReceived(const QString& id, const QString& command);
    // Login or logout (or expiry) of a technician: the record in the event log, and the idle screen after a logout.
    void onMaintenanceSessionChanged();
    void onConfigChanged(const QVariantMap& changes);
    void onConfigFileChanged();
    // The pages of a remote card-path test: busy while it runs, then its result for its time.
    void showTest(const QString& mode, QDeferred<Test> test);

    QString m_screen;
    QString m_language;
    QString m_message;
    QString m_messageTr;
    QString m_plate;
    QString m_container;
    // Made first and destroyed first: its pages are bound to the terminal, the inspector and the network, and a
    // binding evaluated on their way out would read destroyed objects.
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQmlContext* m_rootContext = nullptr;
    QTranslator m_translator;
    bool m_translatorLoaded = false;
    Config& m_config;
    Options m_options;
    manager::MqttClient m_mqtt;
    std::unique_ptr<manager::Inspector> m_inspector;
    std::unique_ptr<Terminal> m_terminal;
    // Works on the terminal: goes before it.
    std::unique_ptr<Diagnostics> m_diagnostics;
    QTimer m_screenTimer;
    QTimer m_displayOffTimer;
    std::unique_ptr<SessionManager> m_sessions;
    std::unique_ptr<EventManager> m_events;
    // The result page of a remote test stays until its time-out, whatever the lane's own idle decisions say.
    bool m_resultHeld = false;
    // Works on the terminal, the diagnostics and the maintenance login: goes before them.
    std::unique_ptr<ControlChannel> m_channel;
    // The links to the lane and the store, cut before the lane goes.
    QList<QMetaObject::Connection> m_links;
    // What the window shows, frame by frame; made once the window stands.
    std::unique_ptr<ShownFrames> m_frames;
};
