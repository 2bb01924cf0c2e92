import QtQuick
import LatchKeep.UI

// Under a folder drop zone: shown while the chosen folder lies in a folder
// that a sync client uploads, with the view model's text; it warns only.
Note {
    kind: "warning"
    visible: text !== ""
}
