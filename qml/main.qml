import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "controls"

// The lane terminal's one window: the header, and every page created once and shown while the controller's screen
// names it.
ApplicationWindow {
    id: window

    readonly property var screenList: [
        { name: "Busy", page: "qrc:/qml/screens/Busy.qml" },
        { name: "CollectScreen", page: "qrc:/qml/screens/CollectScreen.qml" },
        { name: "DispenseScreen", page: "qrc:/qml/screens/DispenseScreen.qml" },
        { name: "ErrorScreen", page: "qrc:/qml/screens/ErrorScreen.qml" },
        { name: "InitPage", page: "qrc:/qml/screens/InitPage.qml" },
        { name: "Login", page: "qrc:/qml/screens/settings/Login.qml" },
        { name: "OutOfOrder", page: "qrc:/qml/screens/OutOfOrder.qml" },
        { name: "Settings", page: "qrc:/qml/screens/settings/Main.qml" },
        { name: "Success", page: "qrc:/qml/screens/Success.qml" }
    ]
    property string currentScreen: manager.screen
    property var cameraList: []

    function updateCameraList() {
        cameraList = terminal.cameras ? terminal.cameras.camerasIPsList : []
    }

    x: 0
    y: -1
    width: 1024
    height: 600
    visible: true
    title: "PRAXTerminal"
    flags: Qt.Window
    color: "#FFFFFF"

    Header {
        id: header
        objectName: "header"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 120
        visible: window.currentScreen !== "Settings"
        onMagicButtonPressed: manager.setMaintenanceScreen()
    }

    Item {
        objectName: "pages"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.visible ? header.bottom : parent.top
        anchors.bottom: parent.bottom

        Repeater {
            model: window.screenList

            Loader {
                objectName: modelData.name
                anchors.fill: parent
                active: true
                asynchronous: false
                source: modelData.page
                visible: window.currentScreen === modelData.name
            }
        }
    }

    Connections {
        target: manager
        function onScreenChanged() {
            console.log("[QML] Screen changed : " + manager.screen)
            window.currentScreen = manager.screen
        }
        function onLanguageChanged() {
            window.locale = Qt.locale(manager.language)
        }
    }

    Connections {
        target: terminal.cameras
        ignoreUnknownSignals: true
        function onCamerasIPsChanged() {
            window.updateCameraList()
        }
    }

    Component.onCompleted: {
        updateCameraList()
        console.log("MAIN QML LOADED")
    }

    // Only the cursor: the area is disabled so that every touch and click goes to the page below it.
    MouseArea {
        objectName: "cursorArea"
        anchors.fill: parent
        z: 1000
        enabled: false
        cursorShape: manager.showCursor ? Qt.ArrowCursor : Qt.BlankCursor
    }

    // In the bottom right corner; on the settings screen that corner holds the menu's last row and the keyboard's
    // Enter key, so there it stands in the tool bar, left of the menu button.
    Text {
        objectName: "version"
        readonly property bool inToolBar: window.currentScreen === "Settings"
        x: parent.width - width - (inToolBar ? 70 : 10)
        y: inToolBar ? (70 - height) / 2 : parent.height - height - 10
        z: 1000
        text: "v" + Qt.application.version
        color: Material.color(Material.Grey, Material.Shade700)
        opacity: 0.5
        font.family: "DejaVu Sans"
        font.pixelSize: 12
    }

    CustomPopup {
        id: popup
        objectName: "popup"
        isDialog: false
    }
}
