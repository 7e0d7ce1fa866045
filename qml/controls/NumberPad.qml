import QtQuick 2.15

// The login page's keypad: ten digits, a key that removes the last digit (the tenth) and "CLR" (the twelfth).
Grid {
    id: pad

    property NumberPadStyle style: NumberPadStyle {}
    property bool phoneLayout: true
    property var customKeys: []
    readonly property var keys: customKeys.length > 0 ? customKeys
                                                       : phoneLayout ? ["1", "2", "3", "4", "5", "6", "7", "8", "9", "\u2190", "0", manager.dynTr + qsTr("CLR")]
                                                                     : ["7", "8", "9", "4", "5", "6", "1", "2", "3", "\u2190", "0", manager.dynTr + qsTr("CLR")]
    property var disabledKeys: []

    signal leftKeyPressed()
    signal rightKeyPressed()
    signal digitPressed(string digit)

    // true enables every key; false with a list disables the keys of those indexes, false with none disables all.
    function controlButtons(enableAll, list) {
        if (enableAll) {
            disabledKeys = []
            return
        }
        if (list === undefined || list.length === 0) {
            var all = []
            for (var i = 0; i < keys.length; ++i)
                all.push(i)
            disabledKeys = all
            return
        }
        disabledKeys = list
    }

    rows: 4
    columns: 3
    columnSpacing: style.columnSpacing
    rowSpacing: style.rowSpacing

    Repeater {
        model: pad.keys

        CustomButton {
            readonly property bool control: index === 9 || index === 11

            width: pad.style.keyWidth
            height: pad.style.keyHeight
            radius: pad.style.keyRadius
            flat: true
            color: control ? pad.style.controlColor : pad.style.digitColor
            borderColor: control ? "transparent" : pad.style.digitBorderColor
            borderWidth: control ? 0 : pad.style.digitBorderWidth
            text: modelData
            textColor: pad.style.textColor
            textFontFamily: pad.style.fontFamily
            textFontPointSize: pad.style.fontPointSize
            textFontWeight: pad.style.fontWeight
            enabled: pad.disabledKeys.indexOf(index) < 0
            opacity: enabled ? 1.0 : 0.3
            onClicked: {
                if (index === 9)
                    pad.leftKeyPressed()
                else if (index === 11)
                    pad.rightKeyPressed()
                else
                    pad.digitPressed(modelData)
            }
        }
    }
}
