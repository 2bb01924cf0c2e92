# The sheets of the main window and the terms gate, for the LatchKeep.UI
# module. Paths are relative to src/ui.
set(LATCHKEEP_SHEETS_QML
  DisclaimerView.qml
  sheets/Sheet.qml
  sheets/ScrollRegion.qml
  sheets/Sheets.qml
  sheets/DoubleClickSheet.qml
  sheets/RecoveryKeySheet.qml
  sheets/AboutSheet.qml
  sheets/GuideSheet.qml
  sheets/QuitSheet.qml
  sheets/RenameSheet.qml
)

set(LATCHKEEP_SHEETS_SOURCES
  sheets/RecoveryKeyFile.cpp
  sheets/RecoveryKeyFile.h
  sheets/TermsDocument.cpp
  sheets/TermsDocument.h
)
# The module's type registration includes these headers by file name.
include_directories(${CMAKE_CURRENT_LIST_DIR})

# The full terms, shipped inside the application at
# qrc:/LatchKeep/UI/terms/terms-of-use.html (AppInfo's default terms location).
set(LATCHKEEP_SHEETS_RESOURCES
  terms/terms-of-use.html
)
