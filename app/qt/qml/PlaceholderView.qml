import QtQuick
import QtQuick.Controls
import Kelo

// A section this version does not build yet.
Page {
    objectName: "placeholderView"
    property var stack
    property string sectionName
    background: Rectangle { color: Theme.pageBackground }
    Column {
        anchors.centerIn: parent
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Strings.t(sectionName)
            font.pixelSize: 22; font.bold: true; color: Theme.text
        }
        Placeholder { objectName: "notBuilt"; text: Strings.t("notBuilt") }
        // The data notice can be reviewed, and the consent withdrawn, before
        // the rest of the account page exists.
        Button {
            objectName: "reviewConsent"
            visible: sectionName === "account"
            anchors.horizontalCenter: parent.horizontalCenter
            text: Strings.t("consentTitle"); Accessible.name: text
            onClicked: stack.push(consentReview, { reviewing: true, stack: stack })
        }
    }
    Component { id: consentReview; ConsentView {} }
}
