// The shared controls that no lane page shows yet (the maintenance pages use them): each one builds in the window
// without an error or a warning, and the pop-up's dialog answers by the button pressed, in Greek as in English.

#include "LaneView.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QtTest>

class TestControls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void controlBuilds_data();
    void controlBuilds();
    void dialogAnswers_data();
    void dialogAnswers();

private:
    QObject* create(const QString& control, const QVariantMap& properties = {});

    std::unique_ptr<QmlWarnings> m_warnings;
    std::unique_ptr<LaneView> m_view;
    std::vector<std::unique_ptr<QObject>> m_created;
};

void TestControls::initTestCase()
{
    LaneView::prepareApplication();
}

void TestControls::init()
{
    m_warnings = std::make_unique<QmlWarnings>();
    m_view = std::make_unique<LaneView>();
    m_view->manager.setLanguage("el_GR");
    QVERIFY(m_view->load());
    m_view->manager.setScreen("DispenseScreen");
}

void TestControls::cleanup()
{
    m_created.clear();
    m_view.reset();
    const QStringList warnings = m_warnings->takeWarnings();
    m_warnings.reset();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

// A control of "qrc:/qml/controls/" in the window, as a page would hold it.
QObject* TestControls::create(const QString& control, const QVariantMap& properties)
{
    QQmlComponent component(m_view->engine(), QUrl("qrc:/qml/controls/" + control + ".qml"));
    QObject* object = component.beginCreate(m_view->engine()->rootContext());
    if (!object) {
        qWarning("%s: %s", qPrintable(control), qPrintable(component.errorString()));
        return nullptr;
    }
    QQuickItem* content = m_view->window()->contentItem();
    if (auto* item = qobject_cast<QQuickItem*>(object))
        item->setParentItem(content);
    else if (object->metaObject()->indexOfProperty("parent") >= 0)
        object->setProperty("parent", QVariant::fromValue(content));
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
    m_view->window()->grabWindow();
}

static QQuickItem* buttonWithText(QQuickItem* item, const QString& text)
{
    if (item->metaObject()->indexOfProperty("fillAnimationDuration") >= 0 && item->property("text") == text)
        return item;
    const QList<QQuickItem*> children = item->childItems();
    for (QQuickItem* child : children) {
        if (QQuickItem* found = buttonWithText(child, text))
            return found;
    }
    return nullptr;
}

void TestControls::dialogAnswers_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("yes");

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

    m_view->manager.setLanguage(language);
    QObject* popup = create("CustomPopup", { { "isDialog", true }, { "text", "Restart the application?" } });
    QVERIFY(popup);
    QSignalSpy yesSpy(popup, SIGNAL(buttonYesPressed()));
    QSignalSpy noSpy(popup, SIGNAL(buttonNoPressed()));
    QVERIFY(QTest::qWaitForWindowExposed(m_view->window()));
    QMetaObject::invokeMethod(popup, "open");
    QTRY_VERIFY_WITH_TIMEOUT(popup->property("opened").toBool(), 20000);

    // A touch outside does not close a dialog.
    QTest::mouseClick(m_view->window(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 590));
    QVERIFY(popup->property("visible").toBool());

    QQuickItem* contentItem = popup->property("contentItem").value<QQuickItem*>();
    QVERIFY(contentItem);
    QQuickItem* target = buttonWithText(contentItem, button);
    QVERIFY2(target, qPrintable(button));
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(m_view->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QCOMPARE(yesSpy.count(), yes ? 1 : 0);
    QCOMPARE(noSpy.count(), yes ? 0 : 1);
    QTRY_VERIFY_WITH_TIMEOUT(!popup->property("visible").toBool(), 20000);
}

QTEST_MAIN(TestControls)
#include "tst_controls.moc"
