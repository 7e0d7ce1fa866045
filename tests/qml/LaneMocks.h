#pragma once

// Stand-ins for the program's objects that the lane pages read: the controller ("manager"), the terminal with its
// camera manager ("terminal") and the network client ("network"). They carry exactly the properties and signals the
// pages bind to, so that a page that reads anything else shows up as a QML warning in the tests.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTranslator>
#include <QtCore/QVariantList>

class MockManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString screen READ screen WRITE setScreen NOTIFY screenChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString dynTr READ dynTr NOTIFY languageChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString messageTr READ messageTr NOTIFY messageTrChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString container READ container NOTIFY containerChanged)
    Q_PROPERTY(bool showCursor READ showCursor WRITE setShowCursor NOTIFY showCursorChanged)

public:
    explicit MockManager(QObject* parent = nullptr);
    ~MockManager() override;

    QString screen() const { return m_screen; }
    void setScreen(const QString& screen);
    QString language() const { return m_language; }
    // As the controller does: the Greek translation for every language but English, the default locale, one signal.
    void setLanguage(const QString& language);
    QString dynTr() const { return QString(); }
    QString message() const { return m_message; }
    QString messageTr() const { return m_messageTr; }
    QString plate() const { return m_plate; }
    QString container() const { return m_container; }
    bool showCursor() const { return m_showCursor; }
    void setShowCursor(bool show);

    // A controller message: translated in the context "GUIManager", with its English source beside it.
    void showMessage(const char* source);
    // A text shown as it is (a session's error): the English line is left alone, as the controller leaves it.
    void setMessage(const QString& message);
    void setMessageTr(const QString& messageTr);
    void setPlate(const QString& plate);
    void setContainer(const QString& container);

    int maintenanceRequests() const { return m_maintenanceRequests; }

public slots:
    void setMaintenanceScreen();

signals:
    void screenChanged();
    void languageChanged();
    void messageChanged();
    void messageTrChanged();
    void plateChanged();
    void containerChanged();
    void showCursorChanged();
    void maintenanceScreenRequested();

private:
    QString m_screen;
    QString m_language;
    QString m_message;
    QString m_messageTr;
    QString m_plate;
    QString m_container;
    bool m_showCursor = true;
    int m_maintenanceRequests = 0;
    QTranslator m_translator;
    bool m_translatorLoaded = false;
};

class MockCameraManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariantList camerasIPsList READ camerasIPsList NOTIFY camerasIPsChanged)

public:
    using QObject::QObject;
    QVariantList camerasIPsList() const { return m_list; }
    void setCamerasIPsList(const QVariantList& list);

signals:
    void camerasIPsChanged();

private:
    QVariantList m_list;
};

class MockTerminal : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(QString serialNum READ serialNum NOTIFY serialNumChanged)
    Q_PROPERTY(MockCameraManager* cameras READ cameras CONSTANT)

public:
    static constexpr const char* entryLane = "CARD_VENDING_MACHINE";
    static constexpr const char* exitLane = "CARD_COLLECTION_MACHINE";

    explicit MockTerminal(QObject* parent = nullptr);
    QString type() const { return m_type; }
    void setType(const QString& type);
    QString reason() const { return m_reason; }
    void setReason(const QString& reason);
    QString serialNum() const { return m_serialNum; }
    void setSerialNum(const QString& serialNum);
    MockCameraManager* cameras() { return &m_cameras; }

signals:
    void typeChanged();
    void stateChanged();
    void serialNumChanged();

private:
    QString m_type = QString::fromLatin1(entryLane);
    QString m_reason;
    QString m_serialNum;
    MockCameraManager m_cameras;
};

class MockIPv4 : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString address MEMBER address NOTIFY changed)
    Q_PROPERTY(QString mask MEMBER mask NOTIFY changed)
    Q_PROPERTY(QString gateway MEMBER gateway NOTIFY changed)

public:
    using QObject::QObject;
    QString address;
    QString mask;
    QString gateway;

signals:
    void changed();
};

class MockEthernet : public QObject
{
    Q_OBJECT
    Q_PROPERTY(MockIPv4* ipv4 READ ipv4 CONSTANT)

public:
    using QObject::QObject;
    MockIPv4* ipv4() { return &m_ipv4; }

private:
    MockIPv4 m_ipv4 { this };
};

class MockNetwork : public QObject
{
    Q_OBJECT
    Q_PROPERTY(MockEthernet* ethernet READ ethernet CONSTANT)

public:
    using QObject::QObject;
    MockEthernet* ethernet() { return &m_ethernet; }

private:
    MockEthernet m_ethernet { this };
};
