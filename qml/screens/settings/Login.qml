import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// The maintenance login: the PIN typed on the keypad, sent to the controller with LOGIN. A good PIN opens the settings;
// a wrong one clears the field and shakes the form.
Item {
    id: login

    property bool initialState: true
    property string inputText: ""
    readonly property string initialText: manager.dynTr + qsTr("Pin")

    function reset() {
        initialState = true
        inputText = ""
    }

    onVisibleChanged: reset()

    Connections {
        target: manager
        function onSettingsAccessGranted() {
            console.log("[QML] Settings access granted")
            manager.screen = "Settings"
        }
        function onSettingsAccessDenied() {
            console.warn("[QML] Settings access denied")
            login.reset()
            shake.restart()
        }
    }

    Column {
        id: form
        objectName: "loginForm"
        anchors.centerIn: parent
        spacing: 12

        Rectangle {
            width: pad.width
            height: 70
            radius: 4
            border.color: "#8f8f8f"
            border.width: 1

            ImageBox {
                id: lock
                anchors.left: parent.left
                anchors.leftMargin: 15
                anchors.verticalCenter: parent.verticalCenter
                icon: "qrc:/qml/images/Icons/lock.svg"
                iconSize: Qt.size(35, 35)
            }

            Text {
                objectName: "pinText"
                anchors.left: lock.right
                anchors.leftMargin: 15
                anchors.verticalCenter: parent.verticalCenter
                text: login.initialState ? login.initialText : login.inputText
                color: login.initialState ? "#8f8f8f" : "#000000"
                font.family: "Arial"
                font.pointSize: 16
                font.letterSpacing: 1.2
            }
        }

        NumberPad {
            id: pad
            objectName: "loginPad"
            onDigitPressed: {
                // No PIN is longer: a ninth digit is a slip of the finger.
                if (login.inputText.length >= 8)
                    return
                login.initialState = false
                login.inputText += digit
            }
            onLeftKeyPressed: {
                if (login.initialState || login.inputText.length === 0)
                    return
                login.inputText = login.inputText.slice(0, -1)
                if (login.inputText.length === 0)
                    login.initialState = true
            }
            onRightKeyPressed: login.reset()
        }

        CustomButton {
            objectName: "loginButton"
            width: pad.width
            height: 70
            radius: 4
            enabled: !login.initialState
            color: enabled ? Material.accent : "#8f8f8f"
            text: manager.dynTr + qsTr("LOGIN")
            textColor: "#FFFFFF"
            textFontFamily: "Arial"
            textFontPointSize: 24
            textBold: true
            textLetterSpacing: 2.2
            onClicked: manager.settingsLoginRequest(login.inputText)
        }

        transform: Translate {
            id: shift
        }
    }

    SequentialAnimation {
        id: shake
        objectName: "loginShake"
        loops: 2
        NumberAnimation { target: shift; property: "x"; to: 10; duration: 50 }
        NumberAnimation { target: shift; property: "x"; to: -10; duration: 100 }
        NumberAnimation { target: shift; property: "x"; to: 0; duration: 50 }
    }
}
