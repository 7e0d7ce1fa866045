// The on-screen keyboard as a static input-method plug-in under the key "freevirtualkeyboard", and its QML module
// QtQuick.FreeVirtualKeyboard 1.0 (InputPanel). A program links lane::keyboard and names the plug-in once with
// Q_IMPORT_PLUGIN(FreeVirtualKeyboardPlugin): that reference keeps this file in the program, so Qt finds the plug-in
// by its key without a plug-in folder, and the module registers itself when the application object is made.

#include "keyboard/InputContext.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QUrl>
#include <QtGui/qpa/qplatforminputcontextplugin_p.h>
#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>

class FreeVirtualKeyboardPlugin : public QPlatformInputContextPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QPlatformInputContextFactoryInterface_iid FILE "freevirtualkeyboard.json")

public:
    QPlatformInputContext* create(const QString& key, const QStringList& paramList) override
    {
        Q_UNUSED(paramList)
        if (key.compare(QLatin1String("freevirtualkeyboard"), Qt::CaseInsensitive) == 0)
            return new keyboard::InputContext;
        return nullptr;
    }
};

static QObject* provideInputContext(QQmlEngine*, QJSEngine*)
{
    if (keyboard::InputContext* context = keyboard::InputContext::active()) {
        // Owned by the platform integration, which outlives every engine.
        QQmlEngine::setObjectOwnership(context, QQmlEngine::CppOwnership);
        return context;
    }
    // Another input method is in use: the panel gets a context of its own that is never shown nor focused, so the
    // module still loads and the panel stays down.
    return new keyboard::InputContext;
}

static void registerFreeVirtualKeyboard()
{
    // The resources sit in the static library beside this file; only this call makes the linker keep them.
    Q_INIT_RESOURCE(freevirtualkeyboard);
    qmlRegisterType(QUrl(QStringLiteral("qrc:/freevirtualkeyboard/InputPanel.qml")), "QtQuick.FreeVirtualKeyboard", 1,
        0, "InputPanel");
    qmlRegisterSingletonType<keyboard::InputContext>(
        "QtQuick.FreeVirtualKeyboard.Private", 1, 0, "InputContext", provideInputContext);
}
Q_COREAPP_STARTUP_FUNCTION(registerFreeVirtualKeyboard)

#include "FreeVirtualKeyboardPlugin.moc"
