/*
 * Implements the mocks' setters, recorders and canned answers. Most setters store a value and emit
 * their change signal only when the value differs, so repeated writes from QML do not re-trigger
 * bindings. The setting writers record every write before that check, so a test sees each write of
 * the pages, including ones that change nothing. MockObject filters QML writes through its
 * accepted patterns, and MockClock leaves its values as they are on a write until the test calls
 * answer().
 */
#include "LaneMocks.h"

#include "common/QrCodeGenerator.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QRegularExpression>
#include <QtTest/QTest>

MockManager::MockManager(QObject* parent)
    : QObject(parent)
{
}

MockManager::~MockManager()
{
    // The translator must not stay installed in the application after it is gone.
    QCoreApplication::removeTranslator(&m_translator);
}

void MockManager::setScreen(const QString& screen)
{
    if (screen == m_screen)
        return;
    m_screen = screen;
    emit screenChanged();
}

void MockManager::setLanguage(const QString& language)
{
    if (language == m_language)
        return;
    // The translation file is loaded on the first language change only; if it fails, QVERIFY2
    // fails the running test and returns before the locale is touched.
    if (!m_translatorLoaded) {
        m_translatorLoaded = m_translator.load(QStringLiteral(":/qml/translations/prax-terminal-ui_el_GR.qm"));
        QVERIFY2(m_translatorLoaded, "the Greek translation is in the resources");
    }
    // QLocale parses a name such as "el_GR"; English takes the translator out, and any other
    // language installs the one Greek translation.
    const QLocale locale(language);
    if (locale.language() == QLocale::English)
        QCoreApplication::removeTranslator(&m_translator);
    else
        QCoreApplication::installTranslator(&m_translator);
    // The default locale is set before the signal, so handlers of languageChanged already format
    // numbers and dates in the new language.
    QLocale::setDefault(locale);
    m_language = language;
    emit languageChanged();
}

void MockManager::setShowCursor(bool show)
{
    if (show == m_showCursor)
        return;
    m_showCursor = show;
    emit showCursorChanged();
}

void MockManager::showMessage(const char* source)
{
    // message carries the text in the current language, looked up in the context "GUIManager";
    // messageTr keeps the English source. With English selected no translator is installed, so
    // both hold the same text.
    setMessage(QCoreApplication::translate("GUIManager", source));
    setMessageTr(QString::fromUtf8(source));
}

void MockManager::setMessage(const QString& message)
{
    if (message == m_message)
        return;
    m_message = message;
    emit messageChanged();
}

void MockManager::setMessageTr(const QString& messageTr)
{
    if (messageTr == m_messageTr)
        return;
    m_messageTr = messageTr;
    emit messageTrChanged();
}

void MockManager::setPlate(const QString& plate)
{
    if (plate == m_plate)
        return;
    m_plate = plate;
    emit plateChanged();
}

void MockManager::setContainer(const QString& container)
{
    if (container == m_container)
        return;
    m_container = container;
    emit containerChanged();
}

void MockManager::setMaintenanceScreen()
{
    // Every request is counted and signalled, including repeated ones, because there is no stored
    // state to compare.
    ++m_maintenanceRequests;
    emit maintenanceScreenRequested();
}

void MockCameraManager::setCamerasIPsList(const QVariantList& list)
{
    // QVariantList compares element by element, so setting an equal list emits nothing.
    if (list == m_list)
        return;
    m_list = list;
    emit camerasIPsChanged();
}

MockTerminal::MockTerminal(QObject* parent)
    : QObject(parent)
    , m_cameras(this)
{
}

void MockTerminal::setType(const QString& type)
{
    if (type == m_type)
        return;
    m_type = type;
    emit typeChanged();
}

void MockTerminal::setReason(const QString& reason)
{
    if (reason == m_reason)
        return;
    // The reason property is notified through stateChanged, not a signal of its own.
    m_reason = reason;
    emit stateChanged();
}

void MockTerminal::setSerialNum(const QString& serialNum)
{
    if (serialNum == m_serialNum)
        return;
    m_serialNum = serialNum;
    emit serialNumChanged();
}

void MockManager::setShowErrorDesc(bool show)
{
    // Recorded before the equality check: writing false twice leaves two entries in writes but
    // emits no signal.
    writes.append(QStringLiteral("showErrorDesc=%1").arg(show));
    if (show == m_showErrorDesc)
        return;
    m_showErrorDesc = show;
    emit showErrorDescChanged();
}

void MockManager::setDisplayOffMin(int minutes)
{
    writes.append(QStringLiteral("displayOffMin=%1").arg(minutes));
    if (minutes == m_displayOffMin)
        return;
    m_displayOffMin = minutes;
    emit displayOffMinChanged();
}

void MockManager::settingsLoginRequest(const QString& pin)
{
    // Every attempt is recorded, right or wrong; only an exact match with goodPin grants access.
    pins.append(pin);
    if (pin == goodPin)
        emit settingsAccessGranted();
    else
        emit settingsAccessDenied();
}

MockObject::MockObject(QObject* parent)
    : QQmlPropertyMap(this, parent)
{
}

void MockObject::setAudioVolume(int value)
{
    // insert() sets the key directly without going through updateValue, so the volume is neither
    // recorded in writes nor checked against accepted.
    calls.append(QStringLiteral("setAudioVolume(%1)").arg(value));
    insert(QStringLiteral("audioVolume"), value);
}

QVariant MockObject::updateValue(const QString& key, const QVariant& input)
{
    // QQmlPropertyMap calls this when QML writes a key and stores what it returns. The pattern is
    // anchored, so it must match the whole input: with "[0-9]+" the input "12a" is refused and the
    // key keeps value(key). A key without a pattern takes anything.
    writes.append(key + QLatin1Char('=') + input.toString());
    const QVariant pattern = accepted.value(key);
    if (pattern.isValid()) {
        const QRegularExpression re(QRegularExpression::anchoredPattern(pattern.toString()));
        if (!re.match(input.toString()).hasMatch())
            return value(key);
    }
    return input;
}

void MockBoard::setDisplayBrightness(int value)
{
    writes.append(value);
    if (value == brightness)
        return;
    brightness = value;
    emit displayBrightnessChanged();
}

void MockClock::setNtpServer(const QString& server)
{
    // The server is never stored here. An accepted server waits for answer("ntpServer", ...); a
    // refused one, such as "a  b" with two spaces, emits ntpServerChanged, so a field bound to
    // ntpServer reads the unchanged m_ntpServer again.
    writes.append(QStringLiteral("ntpServer=") + server);
    if (!QRegularExpression(QRegularExpression::anchoredPattern(acceptedServers)).match(server).hasMatch())
        emit ntpServerChanged();
}

void MockClock::answer(const QString& key, const QVariant& value)
{
    // Each known key emits its signal even when the value is unchanged; an unknown key does
    // nothing.
    if (key == QLatin1String("timezones")) {
        m_timezones = value.toStringList();
        emit timezonesChanged();
    } else if (key == QLatin1String("timezone")) {
        m_timezone = value.toString();
        emit timezoneChanged();
    } else if (key == QLatin1String("ntpServer")) {
        m_ntpServer = value.toString();
        emit ntpServerChanged();
    } else if (key == QLatin1String("ntpEnabled")) {
        m_ntpEnabled = value.toBool();
        emit ntpEnabledChanged();
    } else if (key == QLatin1String("ntpSynced")) {
        m_ntpSynced = value.toBool();
        emit ntpSyncedChanged();
    }
}

void MockEventLog::setEvents(const QList<QObject*>& events)
{
    // No comparison: every call emits dataChanged.
    m_events = events;
    emit dataChanged();
}

QVariantMap MockDiagnostics::test(const QString& name, const QString& id)
{
    // As a fresh test starts: none of its cards done yet.
    return { { QStringLiteral("name"), name }, { QStringLiteral("id"), id }, { QStringLiteral("percent"), 0 } };
}

void MockDiagnostics::performTestQml(const QString& name, int numberOfCards)
{
    // The started record carries an empty id and a percent of 0.
    requests.append(QStringLiteral("run %1 %2").arg(name).arg(numberOfCards));
    emit testStarted(test(name));
}

bool MockDiagnostics::cancelTest()
{
    // A cancel always reports success.
    requests.append(QStringLiteral("cancel"));
    return true;
}

void MockDiagnostics::saveReport()
{
    requests.append(QStringLiteral("saveReport"));
}

QString MockDiagnostics::generateQr() const
{
    // The data URI prefix lets a QML Image show the SVG text as an image.
    return QStringLiteral("data:image/svg,") + QrCodeGenerator().generateSvgQr(qr, 1, qrcodegen::QrCode::Ecc::MEDIUM);
}

MockEthernet::MockEthernet(QObject* parent)
    : MockObject(this, parent)
{
    // The two IPv4 objects become the properties "ipv4" and "config" of the map.
    insert(QStringLiteral("ipv4"), QVariant::fromValue<QObject*>(&m_ipv4));
    insert(QStringLiteral("config"), QVariant::fromValue<QObject*>(&m_config));
}

MockNetwork::MockNetwork(QObject* parent)
    : MockObject(this, parent)
{
    insert(QStringLiteral("ethernet"), QVariant::fromValue<QObject*>(&m_ethernet));
    insert(QStringLiteral("primaryConnection"), QVariant::fromValue<QObject*>(&m_primary));
    // The primary connection's "ipv4" points at the same object as the ethernet's, so a test that
    // changes the wired address changes both.
    m_primary.insert(QStringLiteral("ipv4"), QVariant::fromValue<QObject*>(m_ethernet.ipv4()));
}
