import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The desktop shell's own options: the stored "showDockIcon" and starting at
// login (the XDG autostart entry). The login switch always shows what the
// entry says, read again each time the section is shown.
ColumnLayout {
    id: section
    objectName: "generalSection"
    property bool showDockIcon: Model.viewSetting("showDockIcon", false)
    property var loginError: null
    spacing: 6
    Component.onCompleted: LoginItem.refresh()

    CardLabel { objectName: "generalHeader"; caption: Strings.t("general"); Layout.leftMargin: 4 }
    Card {
        Layout.fillWidth: true
        padding: 12
        ColumnLayout {
            width: parent.width
            spacing: 10
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Text { objectName: "showInDockTitle"; text: Strings.t("showInDock"); color: Theme.text; font.pixelSize: 13 }
                    Text {
                        text: Strings.t("showInDockHint"); color: Theme.secondary; font.pixelSize: 11
                        wrapMode: Text.WordWrap; Layout.fillWidth: true
                    }
                }
                Switch {
                    objectName: "showDockIconSwitch"
                    palette.highlight: Theme.toggleTint
                    Accessible.name: Strings.t("showInDock")
                    checked: section.showDockIcon
                    // Kept for the shared settings; a Linux desktop has no Dock policy to apply.
                    onToggled: {
                        section.showDockIcon = checked
                        Model.setViewSetting("showDockIcon", checked)
                        checked = Qt.binding(() => section.showDockIcon)
                    }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Text { text: Strings.t("launchAtLogin"); color: Theme.text; font.pixelSize: 13; Layout.fillWidth: true }
                Switch {
                    objectName: "launchAtLoginSwitch"
                    palette.highlight: Theme.toggleTint
                    Accessible.name: Strings.t("launchAtLogin")
                    checked: LoginItem.enabled
                    onToggled: {
                        var error = LoginItem.setEnabled(checked)
                        section.loginError = error.length ? error : null
                        checked = Qt.binding(() => LoginItem.enabled)
                    }
                }
            }
            Text {
                objectName: "loginError"
                visible: section.loginError !== null
                text: section.loginError || ""
                color: Theme.red; font.pixelSize: 11; wrapMode: Text.WordWrap; Layout.fillWidth: true
            }
        }
    }
}
