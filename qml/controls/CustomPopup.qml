import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15

// The window's modal pop-up: a notice that closes on a touch, or, as a dialog, a question with "Yes" and "No" that
// stays until one of them is pressed.
Popup {
    id: popup

    property bool isDialog: false
    property string text
    property int windowWidth: 400
    property int windowHeight: 200 + (imageSource.toString() === "" ? 0 : 100)
    property url imageSource: ""
    property size imageSize: Qt.size(200, 200)

    signal buttonYesPressed()
    signal buttonNoPressed()

    function answer(buttonText) {
        if (buttonText === qsTr("Yes"))
            popup.buttonYesPressed()
        else
            popup.buttonNoPressed()
        popup.close()
    }

    modal: true
    anchors.centerIn: parent
    width: windowWidth
    height: windowHeight
    closePolicy: isDialog ? Popup.NoAutoClose : Popup.CloseOnReleaseOutside

    background: Rectangle {
        color: popup.Material.background
        border.color: popup.Material.accent
        border.width: 2
        radius: 4
    }

    contentItem: Item {
        MouseArea {
            anchors.fill: parent
            enabled: !popup.isDialog
            onClicked: popup.close()
        }

        Column {
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.topMargin: 10
            spacing: 10

            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: popup.text
                color: popup.Material.foreground
                font.family: "DejaVu Sans"
                font.pointSize: 10
            }

            Image {
                objectName: "popupImage"
                cache: false
                anchors.horizontalCenter: parent.horizontalCenter
                visible: popup.imageSource.toString() !== ""
                width: popup.imageSize.width
                height: popup.imageSize.height
                sourceSize: popup.imageSize
                fillMode: Image.PreserveAspectFit
                source: popup.imageSource
            }
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 15
            spacing: 60
            visible: popup.isDialog

            Repeater {
                model: [manager.dynTr + qsTr("Yes"), manager.dynTr + qsTr("No")]

                CustomButton {
                    width: 100
                    height: 40
                    radius: 4
                    color: popup.Material.accent
                    text: modelData
                    textColor: "#FFFFFF"
                    textBold: true
                    textFontPointSize: 16
                    onClicked: popup.answer(text)
                }
            }
        }
    }
}
