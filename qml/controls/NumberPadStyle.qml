import QtQuick 2.15

// Sizes and colours of the keypad, for the light and the dark theme.
QtObject {
    property bool darkTheme: false

    property real keyWidth: 118
    property real keyHeight: 70
    property real keyRadius: 4
    property real columnSpacing: 6
    property real rowSpacing: 7
    property string fontFamily: "Arial"
    property real fontPointSize: 16
    property int fontWeight: Font.Medium

    property color digitColor: darkTheme ? "#000000" : "#FFFFFF"
    property color digitBorderColor: "#000000"
    property real digitBorderWidth: darkTheme ? 0 : 1
    property color controlColor: darkTheme ? "#787878" : "#D6D6D6"
    property color textColor: darkTheme ? "#FFFFFF" : "#000000"
}
