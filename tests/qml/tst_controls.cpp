// The shared controls that no lane page shows yet (the maintenance pages use them): each one builds in the window
// without an error or a warning, the icons show in their colours with the renderer the panel uses, and the pop-up's
// dialog answers by the button pressed, in Greek as in English.

#include "LaneView.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

#include <algorithm>

// Builds each shared control of "qrc:/qml/controls/" into the loaded window with a row's
// properties and checks what it shows or answers. For each test function, init opens a fresh Greek
// view, loads it and puts a lane screen up, and create makes the controls, which m_created owns.
// Cleanup deletes them before the view closes and fails the function on any interface warning
// printed meanwhile. A function that expects a warning must take it out of m_warnings itself, as
// unknownIconFailsClearly does.
class TestControls : public LaneViewCase
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void controlBuilds_data();
    void controlBuilds();
    void iconsDrawnInTheirColour_data();
    void iconsDrawnInTheirColour();
    void unknownIconFailsClearly();
    void dialogAnswers_data();
    void dialogAnswers();

private:
    // Returns null, with a warning naming the control and the component's errors, when the file
    // cannot be created; otherwise the object stays owned by m_created until cleanup.
    QObject* create(const QString& control, const QVariantMap& properties = {});

    // Cleared before closeView, so the controls go while their engine and window still exist and
    // anything they print on the way out is still collected.
    std::vector<std::unique_ptr<QObject>> m_created;
};

void TestControls::init()
{
    openView("el_GR");
    QVERIFY(m_view->load());
    m_view->manager.setScreen("DispenseScreen");
}

void TestControls::cleanup()
{
    m_created.clear();
    const QStringList warnings = closeView();
    // Every interface warning from the view's whole life, the controls' included, fails the
    // function here.
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

// A control of "qrc:/qml/controls/" in the window, as a page would hold it.
QObject* TestControls::create(const QString& control, const QVariantMap& properties)
{
    QQmlComponent component(m_view->engine(), QUrl("qrc:/qml/controls/" + control + ".qml"));
    // Created in the root context so the control sees the mock context objects the way the
    // window's pages do.
    QObject* object = component.beginCreate(m_view->engine()->rootContext());
    if (!object) {
        qWarning("%s: %s", qPrintable(control), qPrintable(component.errorString()));
        return nullptr;
    }
    QQuickItem* content = m_view->window()->contentItem();
    // An Item gets the content item as its visual parent; an object that is not an item but has a
    // "parent" property (a Popup) gets it that way, so it opens over the window.
    if (auto* item = qobject_cast<QQuickItem*>(object))
        item->setParentItem(content);
    else if (object->metaObject()->indexOfProperty("parent") >= 0)
        object->setProperty("parent", QVariant::fromValue(content));
    // Set between beginCreate and completeCreate, like a declaration's properties, so they are in
    // place before bindings settle and the component completes.
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        object->setProperty(qPrintable(it.key()), it.value());
    component.completeCreate();
    m_created.emplace_back(object);
    return object;
}

void TestControls::controlBuilds_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QVariantMap>("properties");

    QTest::newRow("Clock") << "Clock" << QVariantMap();
    QTest::newRow("Header") << "Header" << QVariantMap();
    QTest::newRow("TextBox") << "TextBox" << QVariantMap { { "text", "Some words" } };
    QTest::newRow("ImageBox") << "ImageBox" << QVariantMap { { "icon", "qrc:/qml/images/Icons/valid.svg" } };
    QTest::newRow("Plate") << "Plate" << QVariantMap { { "plateTypeLang1", "Plate" } };
    QTest::newRow("CustomButton") << "CustomButton"
                                  << QVariantMap { { "text", "OK" }, { "icon", "qrc:/qml/images/Icons/lock.svg" } };
    QTest::newRow("RoundButton") << "RoundButton" << QVariantMap { { "icon", "qrc:/qml/images/Icons/clock.svg" } };
    QTest::newRow("CustomSpinBox") << "CustomSpinBox"
                                   << QVariantMap { { "valueFrom", 1 }, { "valueTo", 60 }, { "currentValue", 3 },
                                          { "textType", "min" } };
    // The second row has no title, so the table must build with a partial entry too.
    QTest::newRow("CustomBubbleTable") << "CustomBubbleTable"
                                       << QVariantMap { { "serviceTitle", "Camera" },
                                              { "serviceList",
                                                  QVariantList {
                                                      QVariantMap { { "title", "Front" }, { "status", "ON" } },
                                                      QVariantMap { { "status", "OFF" } } } } };
    QTest::newRow("MessageRowItem") << "MessageRowItem"
                                    << QVariantMap { { "title", "Application started" }, { "time", "10:00" } };
    QTest::newRow("NumberPad") << "NumberPad" << QVariantMap();
    QTest::newRow("NumberPadStyle") << "NumberPadStyle" << QVariantMap();
    QTest::newRow("CustomPopup") << "CustomPopup" << QVariantMap { { "text", "A notice" } };
}

void TestControls::controlBuilds()
{
    QFETCH(QString, control);
    QFETCH(QVariantMap, properties);
    QVERIFY(create(control, properties));
    // A frame, so that the bindings of layout and paint run too.
    QVERIFY(QTest::qWaitForWindowExposed(m_view->window()));
    // The grab makes the window render a frame even if none was pending.
    m_view->window()->grabWindow();
}

void TestControls::iconsDrawnInTheirColour_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QVariantMap>("properties");
    QTest::addColumn<QColor>("tint");
    QTest::addColumn<int>("side");

    // Colours that nothing else on the window shows.
    QTest::newRow("ImageBox") << "ImageBox"
                              << QVariantMap { { "icon", "qrc:/qml/images/Icons/valid.svg" },
                                     { "iconSize", QSizeF(130, 130) }, { "iconColor", "#41b987" } }
                              << QColor("#41b987") << 130;
    QTest::newRow("RoundButton") << "RoundButton"
                                 << QVariantMap { { "icon", "qrc:/qml/images/Icons/clock.svg" }, { "iconSize", 40 },
                                        { "radius", 30 }, { "buttonColor", "#FFFFFF" }, { "iconColor", "#db4a37" } }
                                 << QColor("#db4a37") << 40;
    // No iconSize here: the 60 is what the button's own default must paint.
    QTest::newRow("CustomButton") << "CustomButton"
                                  << QVariantMap { { "icon", "qrc:/qml/images/Icons/lock.svg" }, { "width", 300 },
                                         { "height", 100 }, { "flat", true }, { "iconColor", "#41b987" } }
                                  << QColor("#41b987") << 60;
}

// Collects every QQuickImage in the tree under item, item included, parents before children.
static void findImages(QQuickItem* item, QList<QQuickItem*>& images)
{
    if (item->inherits("QQuickImage"))
        images.append(item);
    const QList<QQuickItem*> children = item->childItems();
    for (QQuickItem* child : children)
        findImages(child, images);
}

// True when item or anything under it is a shader effect or its source; std::any_of stops at the
// first hit.
static bool hasShaderEffect(QQuickItem* item)
{
    if (item->inherits("QQuickShaderEffect") || item->inherits("QQuickShaderEffectSource"))
        return true;
    const QList<QQuickItem*> children = item->childItems();
    return std::any_of(children.cbegin(), children.cend(), hasShaderEffect);
}

// The icon comes drawn in its colour, at its size, from the icon provider; no shader effect tints it, which the
// software renderer of the panel would leave out, showing no icon at all.
void TestControls::iconsDrawnInTheirColour()
{
    QFETCH(QString, control);
    QFETCH(QVariantMap, properties);
    QFETCH(QColor, tint);
    QFETCH(int, side);

    auto* item = qobject_cast<QQuickItem*>(create(control, properties));
    QVERIFY(item);
    // Once more after creation: a default that is a binding (the box's size) is only set when creation completes.
    for (auto it = properties.cbegin(); it != properties.cend(); ++it)
        item->setProperty(qPrintable(it.key()), it.value());
    QVERIFY(QTest::qWaitForWindowExposed(m_view->window()));
    QList<QQuickItem*> images;
    findImages(item, images);
    QCOMPARE(images.size(), 1);
    QQuickItem* image = images.first();
    // The provider may answer late, so the test waits up to 20 s for the image to be ready.
    QTRY_COMPARE_WITH_TIMEOUT(image->property("status").toInt(), 1 /* Image.Ready */, 20000);
    QVERIFY(image->isVisible());
    const QString name = properties.value("icon").toString().section('/', -1);
    QCOMPARE(image->property("source").toUrl(),
        QUrl("image://icon/Icons/" + name + "?color=" + tint.name(QColor::HexRgb).mid(1)));
    // Both painted sides must equal the requested side, so the provider drew it at that size
    // rather than the image scaling it.
    QCOMPARE(image->property("paintedWidth").toReal(), qreal(side));
    QCOMPARE(image->property("paintedHeight").toReal(), qreal(side));
    QVERIFY(!hasShaderEffect(item));
}

// A name that is no icon shows nothing, with warnings that name it, and the control stays.
void TestControls::unknownIconFailsClearly()
{
    auto* box = qobject_cast<QQuickItem*>(
        create("ImageBox", { { "icon", "qrc:/qml/images/Icons/no-such-icon.svg" }, { "iconColor", "#41b987" } }));
    QVERIFY(box);
    QVERIFY(QTest::qWaitForWindowExposed(m_view->window()));
    // A rendered frame makes the image request its source and fail before the status is read.
    m_view->window()->grabWindow();
    QList<QQuickItem*> images = box->childItems();
    QCOMPARE(images.size(), 1);
    QCOMPARE(images.first()->property("status").toInt(), 3); // Image.Error
    // Searches every logged line, not only the interface's warnings.
    QVERIFY(m_warnings->contains("Icon \"Icons/no-such-icon.svg?color=41b987\": no such icon"));
    // Taking them out keeps cleanup from failing on this expected warning; exactly one names the
    // interface's files, and that one carries the image URL.
    const QStringList warnings = m_warnings->takeWarnings();
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains("image://icon/Icons/no-such-icon.svg"), qPrintable(warnings.first()));
}

// The first item at or under item with a "fillAnimationDuration" property and the given text,
// which picks the dialog's buttons rather than any other item with that text.
static QQuickItem* buttonWithText(QQuickItem* item, const QString& text)
{
    return LaneView::findFirst(item, [&text](const QQuickItem* each) {
        return each->metaObject()->indexOfProperty("fillAnimationDuration") >= 0 && each->property("text") == text;
    });
}

void TestControls::dialogAnswers_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("yes");

    // The buttons' labels in each language, as the dialog shows them.
    QTest::newRow("Greek, yes") << "el_GR"
                                << "Ναι" << true;
    QTest::newRow("Greek, no") << "el_GR"
                               << "Όχι" << false;
    QTest::newRow("English, yes") << "en_US"
                                  << "Yes" << true;
    QTest::newRow("English, no") << "en_US"
                                 << "No" << false;
}

void TestControls::dialogAnswers()
{
    QFETCH(QString, language);
    QFETCH(QString, button);
    QFETCH(bool, yes);

    // Set before the popup is made, so its buttons carry this language's labels.
    m_view->manager.setLanguage(language);
    QObject* popup = create("CustomPopup", { { "isDialog", true }, { "text", "Restart the application?" } });
    QVERIFY(popup);
    // Spies are attached before the popup opens, so no press can be missed.
    QSignalSpy yesSpy(popup, SIGNAL(buttonYesPressed()));
    QSignalSpy noSpy(popup, SIGNAL(buttonNoPressed()));
    QVERIFY(QTest::qWaitForWindowExposed(m_view->window()));
    QMetaObject::invokeMethod(popup, "open");
    // "opened" turns true only once the opening transition has ended; clicking before that could
    // miss the buttons.
    QTRY_VERIFY_WITH_TIMEOUT(popup->property("opened").toBool(), 20000);

    // A touch outside does not close a dialog.
    QTest::mouseClick(m_view->window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 590));
    QVERIFY(popup->property("visible").toBool());

    QQuickItem* contentItem = popup->property("contentItem").value<QQuickItem*>();
    QVERIFY(contentItem);
    QQuickItem* target = buttonWithText(contentItem, button);
    QVERIFY2(target, qPrintable(button));
    // Mapped to scene coordinates, because mouseClick on the window takes a point in the window.
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_view->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    // Exactly one of the two signals fires, once, for the button pressed.
    QCOMPARE(yesSpy.count(), yes ? 1 : 0);
    QCOMPARE(noSpy.count(), yes ? 0 : 1);
    // The answer also closes the dialog, which may take its closing transition.
    QTRY_VERIFY_WITH_TIMEOUT(!popup->property("visible").toBool(), 20000);
}

QTEST_MAIN(TestControls)
#include "tst_controls.moc"
