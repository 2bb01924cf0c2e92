import QtQuick
import QtQuick.Layouts
import LatchKeep.UI

// One glyph of the Material Icons font, named by the system's symbol names.
// Every name the interface uses is in the table; an unknown name draws the
// generic help glyph and warns, never the font's missing-glyph box.
Text {
    id: root

    property string name
    property real size: 16
    property bool known: root.name in root.glyphs

    readonly property var glyphs: ({
        "arrow.up.forward.app": 0xe89e,    // open_in_new
        "book.closed.fill": 0xea19,        // menu_book
        "checkmark": 0xe5ca,               // check
        "checkmark.circle.fill": 0xe86c,   // check_circle
        "checkmark.seal.fill": 0xef76,     // verified
        "desktopcomputer": 0xe30c,         // desktop_windows
        "doc.on.doc": 0xe14d,              // content_copy
        "doc.text.fill": 0xe873,           // description
        "eject.fill": 0xe8fb,              // eject
        "exclamationmark.shield.fill": 0xf014, // gpp_maybe
        "exclamationmark.triangle.fill": 0xe002, // warning
        "eye": 0xe8f4,                     // visibility
        "eye.slash": 0xe8f5,               // visibility_off
        "eye.trianglebadge.exclamationmark": 0xe8f4, // visibility
        "folder": 0xe2c8,                  // folder_open
        "folder.badge.gearshape": 0xe2c9,  // folder_special
        "folder.badge.plus": 0xe2cc,       // create_new_folder
        "folder.fill": 0xe2c7,             // folder
        "hand.raised.fill": 0xe925,        // pan_tool
        "info.circle": 0xe88f,             // info_outline
        "key": 0xe0da,                     // vpn_key
        "key.fill": 0xe0da,                // vpn_key
        "key.horizontal.fill": 0xe73c,     // key
        "lock.fill": 0xe897,               // lock
        "lock.open": 0xe898,               // lock_open
        "lock.open.fill": 0xe898,          // lock_open
        "lock.shield": 0xe32a,             // security
        "lock.shield.fill": 0xe32a,        // security
        "pencil": 0xe3c9,                  // edit
        "questionmark.circle": 0xe8fd,     // help_outline
        "square.and.arrow.down": 0xe171,   // save_alt
        "tray.full": 0xe1a1,               // inventory_2
        "wand.and.stars": 0xe663,          // auto_fix_high
        "xmark": 0xe5cd,                   // close
        "xmark.circle.fill": 0xe5c9,       // cancel
        "xmark.shield.fill": 0xf012        // gpp_bad
    })

    text: String.fromCodePoint(root.known ? root.glyphs[root.name] : 0xe887)
    font.family: Theme.iconFamily
    font.pixelSize: root.size
    color: Theme.textDim
    // The font's glyphs fill one em square: a box of exactly that size keeps
    // symbols centred on the text beside them.
    width: root.size
    height: root.size
    Layout.preferredWidth: root.size
    Layout.preferredHeight: root.size
    lineHeightMode: Text.FixedHeight
    lineHeight: root.size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    renderType: Text.QtRendering

    onNameChanged: if (root.name !== "" && !root.known)
        console.warn("Symbol: no glyph for", root.name)
}
