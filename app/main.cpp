#include "app/CommandLine.h"
#include "app/GUIManager.h"
#include "common/Config.h"
#include "qml/QmlResources.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QtPlugin>

#include <memory>

// The on-screen keyboard that QT_IM_MODULE names below, linked in: no plug-in or QML folder to install.
Q_IMPORT_PLUGIN(FreeVirtualKeyboardPlugin)

int main(int argc, char* argv[])
{
    qputenv("QT_IM_MODULE", QByteArrayLiteral("freevirtualkeyboard"));

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("prax-terminal-ui"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("prax-terminal-ui"));
    QGuiApplication::setApplicationVersion(QStringLiteral("0.0.13-8-z98i6riv"));
    QGuiApplication::setOrganizationName(QStringLiteral("orvo"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("orvo.example"));
    QGuiApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    const QVariantMap overrides = CommandLine::parseCLIArgs();
    const QString file = overrides.contains(QStringLiteral("config"))
        ? overrides.value(QStringLiteral("config")).toString()
        : QStringLiteral("gui.conf");

    Config config(file, GUIManager::Defaults());
    config.addOverrides(overrides);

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
