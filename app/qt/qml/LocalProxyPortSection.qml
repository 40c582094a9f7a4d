import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The local HTTP / SOCKS5 proxy's port. The section checks only that the
// text is a number; the range, storing and the running core's change are the
// model's, whose answer shows under the field.
ColumnLayout {
    id: section
    objectName: "portSection"
    readonly property int defaultPort: 7688
    // The field's text, which the model's port replaces.
    property alias text: field.text
    property var error: null
    // The answers this section waits for, by request.
    property var requests: ({})
    spacing: 6

    Component.onCompleted: text = String(Model.localProxyPort)
    Connections {
        target: Model
        function onLocalProxyPortAnswered(request, answer) {
            if (!section.requests[request]) return
            delete section.requests[request]
            section.error = answer === null || answer === undefined ? null : answer
            section.text = String(Model.localProxyPort)
        }
    }
    // Any change of the port, from here or elsewhere, replaces the field.
    property int port: Model.localProxyPort
    onPortChanged: text = String(port)

    // Blanks and tabs trimmed; an optional sign and digits only; null when
    // it is no 64-bit integer.
    function parsePort(raw) {
        var t = raw.replace(/^[ \t]+|[ \t]+$/g, "")
        if (!/^[+-]?[0-9]+$/.test(t)) return null
        var digits = t.replace(/^[+-]/, "").replace(/^0+(?=.)/, "")
        if (digits.length > 19 || (digits.length === 19 && digits > (t[0] === "-" ? "9223372036854775808" : "9223372036854775807")))
            return null
        return Number(t)
    }
    function apply() {
        field.focus = false
        var value = parsePort(text)
        if (value === null) {
            error = Strings.t("invalidPort")
            return
        }
        requests[Model.setLocalProxyPort(value)] = true
    }
    function restoreDefault() {
        text = String(defaultPort)
        apply()
    }

    CardLabel { objectName: "portHeader"; caption: Strings.t("localProxy"); Layout.leftMargin: 4 }
    Card {
        Layout.fillWidth: true
        padding: 12
        ColumnLayout {
            width: parent.width
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Text { text: Strings.t("portRow"); color: Theme.text; font.pixelSize: 13 }
                Item { Layout.fillWidth: true }
                TextField {
                    id: field
                    objectName: "portField"
                    Accessible.name: Strings.t("portRow")
                    placeholderText: "1024–65535"
                    horizontalAlignment: TextInput.AlignRight
                    font.family: "monospace"
                    Layout.preferredWidth: 100
                    onAccepted: section.apply()
                }
            }
            Button {
                objectName: "portApply"
                flat: true
                visible: section.text !== String(Model.localProxyPort)
                text: Strings.t("apply"); Accessible.name: text
                palette.buttonText: Theme.brand
                onClicked: section.apply()
            }
            Button {
                objectName: "portRestore"
                flat: true
                visible: Model.localProxyPort !== section.defaultPort
                text: Strings.restoreDefaultPortLabel(section.defaultPort); Accessible.name: text
                palette.buttonText: Theme.brand
                onClicked: section.restoreDefault()
            }
            Text {
                objectName: "portError"
                visible: section.error !== null
                text: section.error || ""
                color: Theme.red; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
        }
    }
    Text {
        objectName: "portFooter"
        text: Strings.t("portFooter"); color: Theme.secondary; font.pixelSize: 11
        wrapMode: Text.WordWrap; Layout.fillWidth: true; Layout.leftMargin: 4
    }
}
