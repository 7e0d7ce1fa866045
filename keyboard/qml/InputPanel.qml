import QtQuick 2.15
import QtQuick.FreeVirtualKeyboard.Private 1.0

// The on-screen keyboard: digits, letters, ".", "-", ":", space, backspace and Enter, or a digit pad while the
// focused field asks for numbers. The keys type into the focused field through the input context and never take the
// focus; Enter also hides the keyboard. Where the panel sits and how it comes in is the page's choice, by `active`.
Rectangle {
    id: panel

    // True while the keyboard is shown (Qt.inputMethod.visible, when this is the application's input method).
    readonly property bool active: InputContext.inputPanelVisible
    readonly property int hints: InputContext.inputMethodHints
    readonly property bool numbersOnly: (hints & (Qt.ImhDigitsOnly | Qt.ImhFormattedNumbersOnly)) !== 0
    readonly property bool numeric: numbersOnly || (hints & Qt.ImhPreferNumbers) !== 0
    // The technician's switch from the digit pad to the letters, where the field takes letters.
    property bool lettersChosen: false
    // One letter in upper case.
    property bool shifted: false
    readonly property bool digitLayout: numeric && !lettersChosen
    readonly property bool upperCase: (shifted || (hints & Qt.ImhUppercaseOnly) !== 0)
                                      && (hints & Qt.ImhLowercaseOnly) === 0

    readonly property var letterRows: [
        chars("1234567890"),
        chars("qwertyuiop"),
        chars("asdfghjkl").concat([{ action: "backspace", label: "\u232b", size: 1 }]),
        [{ action: "shift", label: "\u21e7", size: 1 }].concat(chars("zxcvbnm.-")),
        (numeric ? [{ action: "digits", label: "123", size: 1 }] : []).concat(
            [{ action: "char", text: ":", size: 1 }, { action: "space", label: "", size: numeric ? 5 : 6 },
             { action: "enter", label: "Enter", size: 3 }])
    ]
    readonly property var digitRows: [
        chars("123").concat([{ action: "backspace", label: "\u232b", size: 1 }]),
        chars("456:"),
        chars("789-"),
        (numbersOnly ? [] : [{ action: "letters", label: "ABC", size: 1 }]).concat(
            chars(".0"), [{ action: "enter", label: "Enter", size: numbersOnly ? 2 : 1 }])
    ]

    readonly property int gap: 4

    implicitWidth: 800
    implicitHeight: 250
    color: "#1e1e1e"

    onHintsChanged: lettersChosen = false
    onActiveChanged: {
        lettersChosen = false
        shifted = false
    }

    function chars(text) {
        return text.split("").map(function (c) { return { action: "char", text: c, size: 1 } })
    }

    function keyLabel(key) {
        if (key.action === "char")
            return upperCase ? key.text.toUpperCase() : key.text
        return key.label
    }

    function keyName(key) {
        return "key_" + (key.action === "char" ? key.text : key.action)
    }

    function tap(key) {
        switch (key.action) {
        case "char":
            InputContext.sendText(keyLabel(key))
            shifted = false
            break
        case "space":
            InputContext.sendText(" ")
            break
        case "backspace":
            InputContext.sendKey(Qt.Key_Backspace)
            break
        case "enter":
            // The field sees Return (accepted, editing finished) before the keyboard goes.
            InputContext.sendKey(Qt.Key_Return)
            Qt.inputMethod.hide()
            break
        case "shift":
            shifted = !shifted
            break
        case "letters":
            lettersChosen = true
            break
        case "digits":
            lettersChosen = false
            break
        }
    }

    // Taps between the keys stay on the panel instead of reaching the page below it.
    MouseArea {
        anchors.fill: parent
    }

    Column {
        id: letterLayout
        objectName: "letterLayout"

        readonly property real unit: (width - 9 * panel.gap) / 10
        readonly property real rowHeight: (height - (panel.letterRows.length - 1) * panel.gap)
                                          / panel.letterRows.length

        anchors.fill: parent
        anchors.margins: panel.gap
        spacing: panel.gap
        visible: !panel.digitLayout

        Repeater {
            model: panel.letterRows

            Row {
                spacing: panel.gap

                Repeater {
                    model: modelData

                    KeyButton {
                        objectName: panel.keyName(modelData)
                        width: modelData.size * letterLayout.unit + (modelData.size - 1) * panel.gap
                        height: letterLayout.rowHeight
                        label: panel.keyLabel(modelData)
                        highlighted: modelData.action === "enter"
                                     || (modelData.action === "shift" && panel.shifted)
                        onTapped: panel.tap(modelData)
                    }
                }
            }
        }
    }

    Column {
        id: digitLayout
        objectName: "digitLayout"

        readonly property real unit: (width - 3 * panel.gap) / 4
        readonly property real rowHeight: (height - (panel.digitRows.length - 1) * panel.gap)
                                          / panel.digitRows.length

        // A pad of four columns, no wider than it needs to be on a wide screen.
        width: Math.min(parent.width - 2 * panel.gap, 2.4 * (parent.height - 2 * panel.gap))
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.margins: panel.gap
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: panel.gap
        visible: panel.digitLayout

        Repeater {
            model: panel.digitRows

            Row {
                spacing: panel.gap

                Repeater {
                    model: modelData

                    KeyButton {
                        objectName: panel.keyName(modelData)
                        width: modelData.size * digitLayout.unit + (modelData.size - 1) * panel.gap
                        height: digitLayout.rowHeight
                        label: panel.keyLabel(modelData)
                        highlighted: modelData.action === "enter"
                        onTapped: panel.tap(modelData)
                    }
                }
            }
        }
    }
}
