import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls"

// The card path: the dispenser's and the reader's state, the card tests, the checks that only the technician can
// judge, and the report.
Item {
    id: page

    readonly property var diagnostics: manager.diagnostics
    readonly property var dispenser: terminal.dispenser
    readonly property var rfid: terminal.rfid
    // The sound the Audio page plays: the one sound file the terminal holds.
    readonly property string soundFile: "/opt/orvo/prax-terminal-ui/Valid.wav"
    property string lastStarted: ""
    // The percentage shown: a new test starts at its own 0, not at the last test's end.
    property string shownPercent: diagnostics ? diagnostics.testPercent : "0"

    // The report is saved: the diagnostics are done with.
    signal leave()

    function percentText() {
        var percent = parseInt(page.shownPercent, 10)
        return (isNaN(percent) || percent < 1 || percent > 100 ? 0 : percent)
    }

    // The reader's state by its name; a value the service invents shows as it comes.
    function rfidStateName(state) {
        var names = ["Init", "Idle", "Searching", "CardFound", "Updating", "Error"]
        return state >= 0 && state < names.length ? names[state] : String(state)
    }

    function resultColor(result) {
        if (result === "OK")
            return Material.color(Material.Green)
        if (result === "ERROR")
            return Material.color(Material.Red)
        return "#D6D6D6"
    }

    // The same mode under its two names.
    function sameMode(a, b) {
        var discard = ["acceptDispose", "acceptDiscard"]
        return a === b || (discard.indexOf(a) >= 0 && discard.indexOf(b) >= 0)
    }

    Connections {
        target: page.diagnostics
        function onTestStarted(test) {
            page.lastStarted = test.name
            page.shownPercent = String(test.percent)
        }
        function onTestProgress(test) {
            page.shownPercent = page.diagnostics.testPercent
        }
        function onTestFinished(test) {
            // Only the end of the page's own test (no request id) turns its row back: a refused request or a
            // remote test of another id leaves a running row alone.
            if (test.id !== "")
                return
            for (var i = 0; i < tests.count; ++i) {
                var row = tests.itemAt(i)
                if (page.sameMode(row.mode, test.name))
                    row.running = false
            }
        }
        function onSaveReportFinished(result, message) {
            report.text = message
            report.imageSource = result ? page.diagnostics.generateQr() : ""
            report.leaveAfter = result
            report.open()
        }
    }

    Row {
        id: tables
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 15
        spacing: 30

        CustomBubbleTable {
            width: (tables.width - tables.spacing) / 2
            serviceTitle: "Dispenser"
            ledActive: page.dispenser ? page.dispenser.active === true : false
            serviceList: [
                { title: "Service", status: page.dispenser ? true : false },
                { title: "Device Active", status: page.dispenser ? page.dispenser.active : false },
                { title: "Card in Mouth", status: page.dispenser ? page.dispenser.cardInMouth : "" },
                { title: "Card on Reader", status: page.dispenser ? page.dispenser.cardInRfid : "" },
                { title: "Catridge Status", status: page.dispenser ? page.dispenser.cartridge : "" },
                { title: "Catridge Percent", status: page.dispenser ? page.dispenser.cartridgePercent : 0 },
                { title: "Catridge Door Opened", status: page.dispenser ? page.dispenser.isDoorOpen : "" },
                { title: "Jammed", status: page.dispenser ? page.dispenser.isJammed : "" }
            ]
        }

        CustomBubbleTable {
            width: (tables.width - tables.spacing) / 2
            serviceTitle: "RFID"
            ledActive: page.rfid ? page.rfid.active === true : false
            serviceList: [
                { title: "Service", status: page.rfid ? true : false },
                { title: "Device Active", status: page.rfid ? page.rfid.active : false },
                { title: "Device State", status: page.rfid ? page.rfid.state : "",
                  name: page.rfid ? page.rfidStateName(page.rfid.state) : "" }
            ]
        }
    }

    Column {
        id: testRows
        anchors.top: tables.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 15
        spacing: 22

        Repeater {
            id: tests
            model: [
                { mode: "dispense", run: "Run Dispenser Test", stop: "Stop Dispenser Test", needsDispenser: true },
                { mode: "acceptEject", run: "Run Eject Test", stop: "Stop Eject Test", needsDispenser: true },
                { mode: "acceptDispose", run: "Run Discard Test", stop: "Stop Discard Test", needsDispenser: false }
            ]

            RowLayout {
                id: row
                objectName: "testRow_" + modelData.mode
                readonly property string mode: modelData.mode
                property bool running: false
                width: testRows.width
                spacing: 20

                CustomSpinBox {
                    id: count
                    objectName: "testCount_" + row.mode
                    valueFrom: 1
                    valueTo: 250
                    currentValue: 1
                }

                Button {
                    objectName: "testButton_" + row.mode
                    Layout.preferredWidth: 260
                    enabled: row.running || !modelData.needsDispenser || (page.dispenser && page.dispenser.active === true)
                    text: row.running ? modelData.stop : modelData.run
                    onClicked: {
                        if (row.running) {
                            page.diagnostics.cancelTest()
                            return
                        }
                        row.running = true
                        page.diagnostics.performTestQml(row.mode, count.value)
                    }
                }

                Label {
                    objectName: "testSuccess_" + row.mode
                    visible: page.sameMode(page.lastStarted, row.mode)
                    text: "Success : " + page.percentText() + "%"
                    font.pixelSize: 16
                }

                Item {
                    Layout.fillWidth: true
                }
            }
        }
    }

    Row {
        id: checks
        anchors.top: testRows.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.topMargin: 15
        spacing: 12

        Repeater {
            model: [
                { name: "Buzzer", result: "buzzer", question: "Can you hear the buzzer?" },
                { name: "LEDs", result: "leds", question: "Can you see the LEDs flashing?" },
                { name: "Speaker", result: "speaker", question: "Can you hear the internal speaker?" },
                { name: "Sensor", result: "lightSensor", question: "Is LCD brightness adjusting?" },
                { name: "RGB", result: "rgbTest", question: "Was the RGB test successful?" }
            ]

            Button {
                objectName: "check_" + modelData.result
                width: 110
                text: modelData.name
                Material.background: page.resultColor(page.diagnostics[modelData.result])
                onClicked: {
                    if (modelData.result === "rgbTest") {
                        rgb.step = 0
                        rgb.visible = true
                        return
                    }
                    page.ask(modelData)
                }
            }
        }

        Button {
            objectName: "finishButton"
            width: 120
            highlighted: true
            text: "FINISH"
            onClicked: page.diagnostics.saveReport()
        }
    }

    property var asked: null

    function ask(check) {
        asked = check
        if (check.result === "speaker")
            inspector.audioPlay(soundFile)
        if (check.result === "lightSensor")
            // The brightness the board keeps, and once known if it is not yet.
            question.text = Qt.binding(function() {
                return check.question + "\nBrightness : " + board.displayBrightness + "%"
            })
        else
            question.text = check.question
        question.open()
    }

    CustomPopup {
        id: question
        objectName: "checkQuestion"
        isDialog: true
        onButtonYesPressed: page.diagnostics[page.asked.result] = "OK"
        onButtonNoPressed: page.diagnostics[page.asked.result] = "ERROR"
    }

    CustomPopup {
        id: report
        objectName: "reportPopup"
        property bool leaveAfter: false
        isDialog: false
        onClosed: {
            if (leaveAfter)
                page.leave()
        }
    }

    // The colour test: red, green, blue, one touch each, then the question.
    Rectangle {
        id: rgb
        objectName: "rgbTest"
        property int step: 0
        parent: page.Window.window ? page.Window.window.contentItem : page
        anchors.fill: parent
        z: 2000
        visible: false
        color: ["#FF0000", "#00FF00", "#0000FF"][step]

        MouseArea {
            anchors.fill: parent
            onClicked: {
                if (rgb.step < 2) {
                    rgb.step++
                    return
                }
                rgb.visible = false
                page.ask({ result: "rgbTest", question: "Was the RGB test successful?" })
            }
        }
    }
}
