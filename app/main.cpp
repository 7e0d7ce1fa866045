#include "app/CommandLine.h"
#include "app/GUIManager.h"
#include "common/Config.h"
#include "lane/SusiGpio.h"
#include "qml/QmlResources.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QtPlugin>

#include <memory>

// The on-screen keyboard that QT_IM_MODULE names below, linked in: no plug-in or QML folder to install.
Q_IMPORT_PLUGIN(FreeVirtualKeyboardPlugin)

namespace {

void setIdentity()
{
    QCoreApplication::setApplicationName(QStringLiteral("prax-terminal-ui"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.0.13-8-z98i6riv"));
    QCoreApplication::setOrganizationName(QStringLiteral("orvo"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("orvo.example"));
}

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_IM_MODULE", QByteArrayLiteral("freevirtualkeyboard"));

    // The help and the version need no window: they are answered by a plain application, so also where no display
    // can be reached.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (CommandLine::asksHelpOrVersion(arguments)) {
        QCoreApplication app(argc, argv);
        setIdentity();
        CommandLine::parseCLIArgs();
        return 0;
    }

    // Read when the GUI application is made; set later it has no effect.
    QGuiApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    setIdentity();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("prax-terminal-ui"));

    const QVariantMap overrides = CommandLine::parseCLIArgs();
    const QString file = overrides.contains(QStringLiteral("config"))
        ? overrides.value(QStringLiteral("config")).toString()
        : QStringLiteral("gui.conf");

    Config config(file, GUIManager::Defaults());
    config.addOverrides(overrides);

    // The board's pins through the vendor's library when the system has it; the line that says it is missing goes
    // where the configuration sends the log.
    GUIManager::applyLogSettings(config);
    manager::SusiGpio::install();

    initQmlResources();
    QFontDatabase::addApplicationFont(QStringLiteral(":/qml/fonts/DejaVuSans.ttf"));
    QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));

    int status = 1;
    {
        GUIManager manager(config);
        if (manager.load())
            status = QGuiApplication::exec();
    }
    return status;
}
