import QtQuick 2.15

// Date and time at the right of the header. Three presses within a second of the first, or one long press, emit
// pressAndHold: the driver cannot stumble into the maintenance login with a tap or two.
Item {
    id: clock

    property string dateFormat: "ddd, d MMM yyyy"
    property string timeFormat: "hh:mm:ss"
    property var locale: Qt.locale()
    property int pressCount: 0

    signal clicked()
    signal pressAndHold()

    width: 200
    height: 65

    Column {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter

        Text {
            id: dateText
            objectName: "clockDate"
            anchors.right: parent.right
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pixelSize: 20
            font.weight: Font.Medium
            font.letterSpacing: 0.2
        }

        Text {
            id: timeText
            objectName: "clockTime"
            anchors.right: parent.right
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pixelSize: 42
            font.bold: true
            font.letterSpacing: 0.8
        }
    }

    Timer {
        interval: 1000
        repeat: true
        running: true
        triggeredOnStart: true
        onTriggered: {
            var now = new Date()
            dateText.text = Qt.formatDate(now, clock.dateFormat)
            timeText.text = now.toLocaleTimeString(clock.locale, clock.timeFormat)
        }
    }

    Timer {
        id: pressTimer
        interval: 1000
        onTriggered: {
            console.log("[QML][Clock] Press time expired : " + clock.pressCount + " click(s)")
            if (clock.pressCount > 2) {
                console.log("[QML][Clock] More than 2 taps detected within 1 sec.")
                clock.pressAndHold()
            }
            clock.pressCount = 0
        }
    }

    MouseArea {
        anchors.fill: parent
        onPressed: {
            clock.pressCount += 1
            if (!pressTimer.running)
                pressTimer.start()
        }
        onClicked: clock.clicked()
        onPressAndHold: {
            console.log("[QML][Clock] Press and hold detected")
            // The count stays: the long press alone opens the login.
            pressTimer.stop()
            clock.pressAndHold()
        }
    }
}
