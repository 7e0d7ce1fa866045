import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Window 2.15
import "../../controls"

// The maintenance settings: a tool bar with the way back, the page's title and the header menu, and a stack of
// pages whose first item is the menu list. The on-screen keyboard slides up over everything while a field types.
Page {
    id: settings

    readonly property var menuList: [
        { title: "Terminal", hint: "Terminal information and settings",
          page: "qrc:/qml/screens/settings/Terminal.qml", icon: "qrc:/qml/images/Icons/ticket.svg" },
        { title: "Diagnostics", hint: "System health and diagnostic",
          page: "qrc:/qml/screens/settings/Diagnostics.qml", icon: "qrc:/qml/images/Icons/diagnostic.svg" },
        { title: "Region", hint: "Date, time and languange settings",
          page: "qrc:/qml/screens/settings/Region.qml", icon: "qrc:/qml/images/Icons/region.svg" },
        { title: "Audio", hint: "Adjust audio volume",
          page: "qrc:/qml/screens/settings/Audio.qml", icon: "qrc:/qml/images/Icons/audio.svg" },
        { title: "Display", hint: "Adjust display brightness and mode",
          page: "qrc:/qml/screens/settings/Display.qml", icon: "qrc:/qml/images/Icons/brightness-2.svg" },
        { title: "Network", hint: "Configure Ethernet, WiFi and Modem",
          page: "qrc:/qml/screens/settings/Network.qml", icon: "qrc:/qml/images/Icons/network.svg" },
        { title: "Update", hint: "Check for software and sytem updates",
          page: "qrc:/qml/screens/settings/Update.qml", icon: "qrc:/qml/images/Icons/update.svg" },
        { title: "Event Log", hint: "Examine system events and alarms",
          page: "qrc:/qml/screens/settings/EventLog.qml", icon: "qrc:/qml/images/Icons/log.svg" }
    ]
    property string pageTitle: "Settings"

    function openEntry(index) {
        if (stack.depth !== 1)
            return
        pageTitle = menuList[index].title
        stack.push(menuList[index].page)
    }

    function back() {
        Qt.inputMethod.hide()
        if (stack.depth > 1)
            stack.pop()
        if (stack.depth === 1)
            pageTitle = "Settings"
    }

    function reset() {
        stack.pop(null)
        pageTitle = "Settings"
        confirmation.close()
        headerMenu.close()
        Qt.inputMethod.hide()
    }

    onVisibleChanged: reset()

    header: ToolBar {
        height: 70
        // Over the pages: a page lifted above the keyboard slides under it.
        z: 1
        onVisibleChanged: headerMenu.close()

        ToolButton {
            objectName: "settingsBack"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: 70
            height: 60
            icon.source: "image://icon/Icons/chevron-left.svg"
            icon.width: 40
            icon.height: 40
            icon.color: "#FFFFFF"
            visible: stack.depth > 1
            onClicked: settings.back()
        }

        Label {
            objectName: "settingsTitle"
            anchors.centerIn: parent
            width: parent.width - 200
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: settings.pageTitle
            font.pixelSize: 28
        }

        ToolButton {
            objectName: "settingsMenuButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            height: 60
            width: 60
            icon.source: "image://icon/Icons/menu.svg"
            icon.width: 36
            icon.height: 36
            icon.color: "#FFFFFF"
            onClicked: headerMenu.open()

            // A plain pop-up of entries: Qt's Menu leaks its positioner.
            Popup {
                id: headerMenu
                objectName: "headerMenu"
                x: parent.width - width
                y: parent.height
                padding: 0

                Column {
                    Repeater {
                        model: [
                            { name: "menuRestart", text: "Restart Application", command: "restart" },
                            { name: "menuReboot", text: "Reboot", command: "reboot" },
                            { name: "menuShutdown", text: "Shutdown", command: "shutdown" },
                            { name: "menuLogout", text: "Logout", command: "" }
                        ]

                        ItemDelegate {
                            objectName: modelData.name
                            width: 260
                            text: modelData.text
                            onClicked: {
                                headerMenu.close()
                                if (modelData.command === "")
                                    manager.settingsLogoutRequest()
                                else
                                    settings.confirm(modelData.command)
                            }
                        }
                    }
                }
            }
        }
    }

    function confirm(command) {
        confirmation.command = command
        confirmation.open()
    }

    // The field being typed into, lifted with the pages above the raised keyboard, and lowered again with it.
    readonly property Item typingField: Window.activeFocusItem
    readonly property real lift: {
        var field = typingField
        if (!Qt.inputMethod.visible || !field || !field.visible)
            return 0
        for (var up = field; up && up !== stack; up = up.parent) {}
        if (!up)
            return 0
        // With room for what the field draws below it (a spin box its line)...
        var bottom = field.mapToItem(stack, 0, field.height).y + 24
        // ...and what it shows below itself: a number field's range.
        var below = field.shownBelow
        if (below && below.visible)
            bottom = Math.max(bottom, below.mapToItem(stack, 0, below.height).y + 4)
        var needed = bottom - (stack.height - keyboard.height)
        // Never its top out of the page's view.
        var top = field.mapToItem(stack, 0, 0).y
        return Math.max(0, Math.min(needed, top, keyboard.height))
    }

    StackView {
        id: stack
        objectName: "settingsStack"
        width: parent.width
        height: parent.height
        // Follows the keyboard as it slides.
        y: -Math.min(settings.lift, keyboard.shown)
        // A page that leaves by itself returns to the menu's title too.
        onDepthChanged: {
            if (depth === 1)
                settings.pageTitle = "Settings"
        }

        initialItem: ListView {
            objectName: "settingsMenu"
            model: settings.menuList
            interactive: false

            delegate: CustomButton {
                id: entry
                objectName: "menuEntry" + index
                width: ListView.view.width
                height: stack.height / 8
                flat: true
                onClicked: settings.openEntry(index)

                Rectangle {
                    anchors.fill: parent
                    gradient: Gradient {
                        GradientStop { position: 0.0; color: entry.isPressed ? "#222" : "#333" }
                        GradientStop { position: 1.0; color: "#222" }
                    }

                    Rectangle {
                        anchors.top: parent.top
                        width: parent.width
                        height: 1
                        color: "#444"
                        visible: !entry.isPressed
                    }

                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: "#000"
                    }

                    ImageBox {
                        id: entryIcon
                        anchors.left: parent.left
                        anchors.leftMargin: 15
                        anchors.verticalCenter: parent.verticalCenter
                        icon: modelData.icon
                        iconSize: Qt.size(entry.height * 0.5, entry.height * 0.5)
                        iconColor: "#e7e7e7"
                    }

                    Column {
                        anchors.left: entryIcon.right
                        anchors.leftMargin: 15
                        anchors.verticalCenter: parent.verticalCenter

                        Text {
                            text: modelData.title
                            color: "#e7e7e7"
                            font.family: "DejaVu Sans"
                            font.pixelSize: entry.height / 4
                        }

                        Text {
                            text: modelData.hint
                            color: "#e7e7e7"
                            opacity: 0.6
                            font.family: "DejaVu Sans"
                            font.pixelSize: entry.height / 8
                        }
                    }

                    ImageBox {
                        anchors.right: parent.right
                        anchors.rightMargin: 15
                        anchors.verticalCenter: parent.verticalCenter
                        icon: "qrc:/qml/images/Icons/arrow-right.svg"
                        iconSize: Qt.size(entry.height * 0.4, entry.height * 0.4)
                        iconColor: "#e7e7e7"
                    }
                }
            }
        }
    }

    CustomPopup {
        id: confirmation
        objectName: "confirmation"
        property string command
        isDialog: true
        text: "Are you sure?"
        onButtonYesPressed: {
            if (command === "reboot")
                manager.rebootRequest()
            else if (command === "shutdown")
                manager.shutdownRequest()
            else if (command === "restart")
                manager.exitRequest()
        }
    }

    // Loaded from its own file: where the keyboard module is missing, this logs one warning and the pages work on.
    Loader {
        id: keyboard
        objectName: "keyboardLoader"
        z: 1000
        // How far the panel has come up. Only this slides: a screen that changes its size moves the panel at once
        // instead of sweeping it across the pages, and a panel that is down is hidden, so it takes no taps.
        property real shown: Qt.inputMethod.visible ? height : 0
        width: stack.width
        height: 250
        y: stack.height - shown
        source: "qrc:/qml/screens/settings/KeyboardPanel.qml"
        visible: status === Loader.Ready && shown > 0

        Behavior on shown {
            NumberAnimation {
                duration: 150
                easing.type: Easing.InOutQuad
            }
        }
    }
}
