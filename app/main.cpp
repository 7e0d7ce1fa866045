#include "app/CommandLine.h"
#include "app/FolderLock.h"
#include "app/GUIManager.h"
#include "common/Config.h"
#include "common/Logger.h"
#include "lane/SusiGpio.h"
#include "qml/QmlResources.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QResource>
#include <QTimer>
#include <QtPlugin>

#include <malloc.h>

#include <cstdio>

#include <memory>
#include <optional>
#include <vector>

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

// A line at start, before the log is set up: on standard error as it is, for whoever started the program, and in the
// system log, where the lane's log is read.
void say(bool critical, const QString& line)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(line));
    std::fflush(stderr);
    manager::Logger::instance();
    if (critical)
        qCritical().noquote() << line;
    else
        qWarning().noquote() << line;
}

// A refusal at start; returns the program's status.
int refuse(const QString& line)
{
    say(true, line);
    return 1;
}

// The allocator, set before any thread exists, for a program that runs for months: one arena for all threads, and
// blocks of 128 kB and more mapped apart. An arena per thread kept what its thread freed (the scene graph's render
// thread above all) to itself; and with the default, the size from which blocks are mapped rises to the largest block
// freed, so that blocks of that size (the glyph cache's textures, which a software OpenGL keeps in memory and
// replaces by a larger one as new glyphs come, images) stayed in the heap and left it fragmented. A mapped block
// goes back to the system when it is freed. An operator's setting in the environment stands.
void setAllocator()
{
    if (!qEnvironmentVariableIsSet("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, 1);
    if (!qEnvironmentVariableIsSet("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

// The whole command line is read before any application object exists: the help, the version and a refused command
// line are answered without a window, so also where no display can be reached, and a GUI application is made only
// for a run. The overrides of a run; none when the program ends here with status 1 (help and version end it with 0).
std::optional<QVariantMap> readCommandLine(int& argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    CommandLine commandLine;
    const CommandLine::Result command = commandLine.parse(CommandLine::withoutToolkitOptions(arguments));
    switch (command.action) {
    case CommandLine::Run:
        return command.overrides;
    case CommandLine::Help:
    case CommandLine::Version: {
        QCoreApplication app(argc, argv);
        setIdentity();
        commandLine.answer(command.action);
    }
    case CommandLine::Error:
        break;
    }
    qCritical().noquote() << QStringLiteral("ERROR: ") + command.error;
    return std::nullopt;
}

// One copy per configuration file as well: a copy started from another folder with the same file would drive the same
// devices, and so would one started with a link to it. The folder of the name and the folder of the file it leads to
// are held, each unless it is the working folder, whichever path names it. A folder the program may not write in is
// the technician's choice: said, and the start goes on. The refusal's line; empty when the start goes on.
QString lockConfigurationFolders(const QString& file, std::vector<std::unique_ptr<FolderLock>>& locks)
{
    const QFileInfo name(file);
    const QString target = name.canonicalFilePath();
    QStringList held { QDir::current().canonicalPath() };
    for (const QString& folder : { name.absolutePath(), target.isEmpty() ? QString() : QFileInfo(target).path() }) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (folder.isEmpty() || held.contains(canonical))
            continue;
        held.append(canonical);
        locks.push_back(std::make_unique<FolderLock>(folder, FolderLock::ConfigurationFolder));
        FolderLock& lock = *locks.back();
        if (!lock.lock() && lock.isHeldElsewhere())
            return QStringLiteral("ERROR: ") + lock.refusal();
        if (!lock.isLocked())
            say(false, QStringLiteral("WARN: ") + lock.refusal());
    }
    return {};
}

// The scene graph's texture atlas holds the small images of the pages (icons, flags); its default of 1024 x 1024
// pixels is 4 MB of memory with a software OpenGL, for a few icons. Images larger than the atlas get a texture of their
// own. Read when the first window is shown; an operator's setting stands.
void setTextureAtlas()
{
    if (!qEnvironmentVariableIsSet("QSG_ATLAS_WIDTH") && !qEnvironmentVariableIsSet("QSG_ATLAS_HEIGHT")) {
        qputenv("QSG_ATLAS_WIDTH", QByteArrayLiteral("256"));
        qputenv("QSG_ATLAS_HEIGHT", QByteArrayLiteral("256"));
    }
}

// The interface's resources and font. Registered from its bytes, the font is held once: its font engine shares them.
// Registered by its resource name, the engine read the whole file once more into a copy of its own (760 kB).
void installInterface()
{
    initQmlResources();
    QFontDatabase::addApplicationFontFromData(
        QResource(QStringLiteral(":/qml/fonts/DejaVuSans.ttf")).uncompressedData());
    QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
}

// The lane, from its controller's construction until the event loop returns; the status to end with.
int run(Config& config)
{
    GUIManager manager(config);
    // Back on the idle screen, the memory that the start-up or the passage freed goes back to the system: the
    // allocator keeps freed pages otherwise, and the lane idles for hours between trucks. Later than the screen's
    // first frames, which it would delay.
    QTimer trim;
    trim.setSingleShot(true);
    trim.setInterval(1000);
    QObject::connect(&trim, &QTimer::timeout, [] { malloc_trim(0); });
    QObject::connect(&manager, &GUIManager::screenChanged, &trim, [&manager, &trim] {
        if (manager.screen() == GUIManager::DispenseScreen || manager.screen() == GUIManager::CollectScreen)
            trim.start();
    });
    return manager.load() ? QGuiApplication::exec() : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    setAllocator();
    qputenv("QT_IM_MODULE", QByteArrayLiteral("freevirtualkeyboard"));

    const std::optional<QVariantMap> overrides = readCommandLine(argc, argv);
    if (!overrides)
        return 1;
    const QString file = overrides->contains(QStringLiteral("config"))
        ? overrides->value(QStringLiteral("config")).toString()
        : QStringLiteral("gui.conf");

    // One copy per working folder, held until main returns: a second would drive the same dispenser and barrier. Taken
    // before anything of the lane is made, and before any window, so that it is refused also where no display can be
    // reached.
    setIdentity();
    FolderLock folderLock(QDir::currentPath());
    if (!folderLock.lock())
        return refuse(QStringLiteral("ERROR: ") + folderLock.refusal());
    std::vector<std::unique_ptr<FolderLock>> configurationLocks;
    const QString refusal = lockConfigurationFolders(file, configurationLocks);
    if (!refusal.isEmpty())
        return refuse(refusal);

    // A pipe in place of the file would hold the start for good, and a lane must not start unconfigured.
    const QString unreadable = Config::fileRefusal(file);
    if (!unreadable.isEmpty())
        return refuse(QStringLiteral("ERROR: Configuration file not read : %1 : %2").arg(file, unreadable));

    setTextureAtlas();
    // Read when the GUI application is made; set later it has no effect.
    QGuiApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    setIdentity();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("prax-terminal-ui"));

    // The files are this copy's now: a lock file beside one was left by a run cut short, and the settings layer would
    // wait for it at the next write, half a minute on the GUI thread. Named once the application knows its folder.
    folderLock.removeSettingsLocks(FolderLock::settingsFiles(file));

    Config config(file, GUIManager::Defaults());
    config.addOverrides(*overrides);

    // The board's pins through the vendor's library when the system has it; the line that says it is missing goes
    // where the configuration sends the log.
    GUIManager::applyLogSettings(config);
    manager::SusiGpio::install();

    installInterface();
    return run(config);
}
