#pragma once

// Registers the embedded interface (":/qml/..." and ":/qtquickcontrols2.conf") with Qt's resource system. The
// resources live in the static library lane::qml, whose object files the linker keeps only when something refers to
// them: the program calls this once, after the application object exists and before it loads
// "qrc:/qml/main.qml". Calling it again does no harm.
void initQmlResources();

class QQmlEngine;

// Adds the image provider the pages draw their icons with ("image://icon/..."); the engine owns it.
void addImageProviders(QQmlEngine& engine);
