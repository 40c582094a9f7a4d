import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kelo

// The updater's window: a check the user asked for, a found update, the
// download's progress, and how it ended. Opens by itself for a check the user
// started and for a found update; closing it leaves a download running.
Dialog {
    id: dialog
    objectName: "updateDialog"
    modal: true
    width: 420
    anchors.centerIn: Overlay.overlay
    title: Strings.t("updateTitle")
    closePolicy: Popup.CloseOnEscape
    readonly property var u: Model.updateState
    readonly property string phase: u.phase || "idle"

    Connections {
        target: Model
        function onUpdateChanged() {
            var s = Model.updateState
            if (!dialog.visible && s.phase !== "idle" && (s.userInitiated || s.phase === "found")) dialog.open()
        }
    }
    onClosed: Model.dismissUpdate()

    contentItem: ColumnLayout {
        spacing: 10
        Text {
            objectName: "updateMessage"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Theme.text; font.pixelSize: 13
            text: {
                Strings.zh  // the model's texts follow the language too
                switch (dialog.phase) {
                case "checking": return Strings.t("updateChecking")
                case "notFound": return Strings.t("updateNone")
                case "checkFailed": return Strings.t("updateCheckFailed") + Model.redactForLog(dialog.u.message || "")
                case "found": return Model.updateAvailableText(dialog.u.version || "")
                case "downloading": return Strings.t("updateDownloading")
                case "installing": return Strings.t("updateInstalling")
                case "installed": return Strings.t("updateInstalled")
                case "aborted": return Strings.t("updateAborted") + (dialog.u.message || "")
                default: return ""
                }
            }
        }
        ProgressBar {
            objectName: "updateProgress"
            visible: dialog.phase === "downloading"
            Layout.fillWidth: true
            from: 0
            to: Math.max(1, dialog.u.expected || 0)
            value: dialog.u.received || 0
        }
        Text {
            objectName: "updateProgressText"
            visible: dialog.phase === "downloading"
            color: Theme.secondary; font.pixelSize: 11
            text: Strings.joined(Model.formatBytes(dialog.u.received || 0)) + " / "
                  + Strings.joined(Model.formatBytes(dialog.u.expected || 0))
        }
        Text {
            objectName: "releaseNotesLink"
            visible: dialog.phase === "found" && (dialog.u.notes || "").indexOf("https://") === 0
            text: "<a href=\"" + (dialog.u.notes || "") + "\">" + Strings.t("releaseNotes") + "</a>"
            textFormat: Text.StyledText
            linkColor: Theme.brand; font.pixelSize: 12
            onLinkActivated: (link) => Qt.openUrlExternally(link)
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "updateInstall"
            visible: dialog.phase === "found" || dialog.phase === "aborted" && !!dialog.u.version
            text: Strings.t("updateInstall"); Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.ActionRole
            onClicked: Model.installUpdate()
        }
        Button {
            objectName: "updateClose"
            text: Strings.t("updateClose"); Accessible.name: text
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
