import QtQuick 2.15
import QtQuick.Controls 2.15

// A number field of the maintenance pages: typed digits or the wheel, no arrows, with its range written below it.
SpinBox {
    id: box

    property int currentValue: 0
    property string textType: ""

    from: valueFrom
    to: valueTo
    property int valueFrom: 0
    property int valueTo: 100

    value: currentValue
    editable: true
    wheelEnabled: true
    stepSize: 1
    up.indicator: null
    down.indicator: null
    validator: RegularExpressionValidator {
        regularExpression: /[0-9]*/
    }
    textFromValue: function(value) {
        return String(value)
    }
    valueFromText: function(text) {
        var number = parseInt(text, 10)
        return isNaN(number) ? 0 : number
    }
    onValueModified: currentValue = value

    contentItem: TextInput {
        text: box.displayText
        font.family: "DejaVu Sans"
        font.pointSize: 14
        horizontalAlignment: Qt.AlignHCenter
        verticalAlignment: Qt.AlignVCenter
        readOnly: !box.editable
        validator: box.validator
        // Lifted with the field above the on-screen keyboard.
        readonly property Item shownBelow: rangeHint
        inputMethodHints: Qt.ImhDigitsOnly
        selectByMouse: true

        Text {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: box.textType
            opacity: 0.5
            font: parent.font
        }
    }

    background: Item {
        implicitWidth: 140
        implicitHeight: 40

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: "#000000"
        }

        Text {
            id: rangeHint
            objectName: "rangeHint"
            anchors.top: parent.bottom
            anchors.topMargin: 2
            anchors.horizontalCenter: parent.horizontalCenter
            text: "n: " + box.valueFrom + " - " + box.valueTo
            opacity: 0.5
            font.family: "DejaVu Sans"
            font.pointSize: 9
        }
    }
}
