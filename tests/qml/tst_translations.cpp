// The hand-written Greek translation against the texts of the interface: lupdate, run over the pages and the
// controller, finds every text the translation holds in the same context (a text moved to another page or changed
// by a letter would show in English only), and the compiled file in the resources gives each its Greek.

#include "qml/QmlResources.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTranslator>
#include <QtCore/QXmlStreamReader>
#include <QtTest/QtTest>

namespace {

// One translated text from a .ts file, with the context it was read in.
struct Message
{
    QString context;
    QString source;
    QString translation;
};

// The messages of a .ts file, in its order.
QList<Message> readTs(const QString& fileName, QString* error)
{
    // Only messages that reach a translation element are appended, so a message without one is
    // dropped; on an open failure the list is empty and error is set.
    QList<Message> messages;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return messages;
    }
    QXmlStreamReader xml(&file);
    QString context;
    Message message;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        // A name element sets the context for every message that follows it, until the next name
        // element.
        if (xml.name() == QLatin1String("name"))
            context = xml.readElementText();
        else if (xml.name() == QLatin1String("message"))
            message = Message { context, QString(), QString() };
        else if (xml.name() == QLatin1String("source"))
            message.source = xml.readElementText();
        else if (xml.name() == QLatin1String("translation")) {
            message.translation = xml.readElementText();
            messages.append(message);
        }
    }
    // A parse error still returns the messages read before it, so callers must check error as well
    // as the list.
    if (xml.hasError())
        *error = xml.errorString();
    return messages;
}

} // namespace

class TestTranslations : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void lupdateFindsEveryText_data();
    void lupdateFindsEveryText();
    void compiledTranslation_data();
    void compiledTranslation();

private:
    void messageRows();

    QList<Message> m_messages;
    // Pairs of context and source text that lupdate extracted from the live sources.
    QSet<QPair<QString, QString>> m_found;
    // False when no app folder sits next to qml, so lupdateFindsEveryText skips the controller's
    // messages.
    bool m_controllerScanned = false;
    QTranslator m_translator;
};

void TestTranslations::initTestCase()
{
    initQmlResources();
    QString error;
    m_messages = readTs(TRANSLATION_SOURCE, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!m_messages.isEmpty());

    // The sources are taken as two folders above the folder holding the translation source.
    const QDir source(QFileInfo(TRANSLATION_SOURCE).absoluteDir().absoluteFilePath("../.."));
    QStringList folders { source.absoluteFilePath("qml") };
    m_controllerScanned = source.exists("app");
    if (m_controllerScanned)
        folders << source.absoluteFilePath("app");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The temporary folder is removed when initTestCase returns, so found.ts must be read before
    // then.
    const QString found = dir.filePath("found.ts");
    QProcess lupdate;
    lupdate.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // With locations off, the output keys each text by context and source alone, which is all the
    // comparison uses.
    lupdate.start(
        LUPDATE_EXECUTABLE, QStringList { "-silent", "-recursive", "-locations", "none" } << folders << "-ts" << found);
    // Fails the whole test case if lupdate runs for more than a minute.
    QVERIFY(lupdate.waitForFinished(60000));
    QCOMPARE(lupdate.exitStatus(), QProcess::NormalExit);
    QCOMPARE(lupdate.exitCode(), 0);
    const QList<Message> messages = readTs(found, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    for (const Message& message : messages)
        m_found.insert(qMakePair(message.context, message.source));

    QVERIFY(m_translator.load(":/qml/translations/prax-terminal-ui_el_GR.qm"));
}

void TestTranslations::messageRows()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("translation");
    // Both data functions share these rows, so each message of the translation is checked twice.
    for (const Message& message : qAsConst(m_messages)) {
        const QString row = message.context + ": " + message.source;
        QTest::newRow(qPrintable(row)) << message.context << message.source << message.translation;
    }
}

void TestTranslations::lupdateFindsEveryText_data()
{
    messageRows();
}

void TestTranslations::lupdateFindsEveryText()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    // The GUIManager context belongs to the controller, so its texts can only be found once app/
    // was scanned.
    if (context == "GUIManager" && !m_controllerScanned)
        QSKIP("the controller's messages are checked once app/ is in the tree");
    QVERIFY2(m_found.contains(qMakePair(context, source)),
        qPrintable(QString("lupdate does not find \"%1\" in the context %2").arg(source, context)));
}

void TestTranslations::compiledTranslation_data()
{
    messageRows();
}

void TestTranslations::compiledTranslation()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, translation);
    // An empty translation would also match a missing one, since the translator then returns an
    // empty string.
    QVERIFY(!translation.isEmpty());
    // No disambiguation is passed, so a text carried with a disambiguation comment would not be
    // looked up under it.
    QCOMPARE(m_translator.translate(context.toUtf8().constData(), source.toUtf8().constData()), translation);
}

QTEST_GUILESS_MAIN(TestTranslations)
#include "tst_translations.moc"
