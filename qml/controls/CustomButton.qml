import QtQuick 2.15
import "IconSource.js" as IconSource

// A flat button drawn by hand: a rectangle with an optional tinted icon and a centred text. A press grows a darker
// circle from the touch point, so a finger on the touch screen sees at once that it was taken.
Item {
    id: button

    property color color: "#f3f3f3"
    property real radius: 0
    property color borderColor: "transparent"
    property real borderWidth: 0
    property url icon: ""
    property color iconColor: "#43496a"
    property string text
    property color textColor: "#000000"
    property real textFontPointSize: 12
    property string textFontFamily: "DejaVu Sans"
    property int textFontWeight: Font.Normal
    property bool textBold: false
    property real textLetterSpacing: 0
    property int textHAlign: Text.AlignHCenter
    property int textVAlign: Text.AlignVCenter
    property int textWrapMode: Text.WordWrap
    property color fillColor: color
    property int fillAnimationDuration: 300
    property bool fillAnimationEnabled: true
    property bool scaleAnimationEnabled: false
    property real scaleAnimation: 0.9
    property bool flat: false
    readonly property bool isPressed: touchArea.pressed

    signal clicked()
    signal pressed()
    signal released()

    implicitWidth: 120
    implicitHeight: 40
    scale: scaleAnimationEnabled && touchArea.pressed ? scaleAnimation : 1.0

    Behavior on scale {
        NumberAnimation {
            duration: 100
        }
    }

    // A plain offset rectangle: a blurred shadow is a shader effect, which the panel's renderer pays for each frame.
    Rectangle {
        x: 3
        y: 3
        width: background.width
        height: background.height
        radius: background.radius
        color: "#40000000"
        visible: !button.flat && !touchArea.pressed
    }

    Rectangle {
        id: background
        anchors.fill: parent
        color: button.color
        radius: button.radius
        border.color: button.borderColor
        border.width: button.borderWidth
        clip: true

        Rectangle {
            id: fill
            property real centreX: 0
            property real centreY: 0
            x: centreX - width / 2
            y: centreY - height / 2
            width: 0
            height: width
            radius: width / 2
            opacity: 0
            color: Qt.darker(button.fillColor, 1.5)
        }
    }

    NumberAnimation {
        id: growFill
        target: fill
        property: "width"
        from: 0
        to: 3 * Math.max(button.width, button.height)
        duration: button.fillAnimationDuration
    }

    NumberAnimation {
        id: fadeFill
        target: fill
        property: "opacity"
        to: 0
        duration: button.fillAnimationDuration
    }

    Item {
        id: iconArea
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: button.icon.toString() === "" ? 0 : parent.width * 0.35

        Image {
            cache: false
            id: iconImage
            anchors.centerIn: parent
            width: Math.min(parent.width, parent.height) * 0.6
            height: width
            sourceSize: Qt.size(width, height)
            source: IconSource.tinted(button.icon, button.iconColor)
            fillMode: Image.PreserveAspectFit
            visible: button.icon.toString() !== ""
        }
    }

    Text {
        anchors.left: iconArea.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.leftMargin: 4
        anchors.rightMargin: 4
        text: button.text
        color: button.textColor
        horizontalAlignment: button.textHAlign
        verticalAlignment: button.textVAlign
        wrapMode: button.textWrapMode
        font.family: button.textFontFamily
        font.pointSize: button.textFontPointSize
        font.weight: button.textFontWeight
        font.bold: button.textBold
        font.letterSpacing: button.textLetterSpacing
    }

    MouseArea {
        id: touchArea
        anchors.fill: parent
        onPressed: {
            if (button.fillAnimationEnabled) {
                fadeFill.stop()
                fill.centreX = mouse.x
                fill.centreY = mouse.y
                fill.opacity = 1
                growFill.restart()
            }
            button.pressed()
        }
        onReleased: {
            fadeFill.restart()
            button.released()
        }
        onCanceled: fadeFill.restart()
        onClicked: button.clicked()
    }
}
