#include "qml/QmlResources.h"

#include "qml/IconImageProvider.h"

#include <QtCore/QtGlobal>
#include <QtQml/QQmlEngine>

static void registerQmlResources()
{
    // The resource file is qml.qrc, so its generated registration function is named after "qml".
    Q_INIT_RESOURCE(qml);
}

void initQmlResources()
{
    // Once per process: a second registration would list the same tree twice.
    static const bool registered = (registerQmlResources(), true);
    Q_UNUSED(registered)
}

void addImageProviders(QQmlEngine& engine)
{
    engine.addImageProvider(IconImageProvider::Name, new IconImageProvider);
}
