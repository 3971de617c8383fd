// Qt's open dialog with one filter shown as "BIN(*.BIN)". The filter matches without regard to
// letter case, as on the file systems the images usually come from.
#include "qtcommon/QtFileChooser.h"

#include <QFileDialog>

std::vector<std::string> QtFileChooser::ChooseImageFiles(QWidget* owner) {
    QFileDialog dialog(owner);
    dialog.setObjectName(QStringLiteral("IDD_FILE_CHOOSER"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    // Qt's own dialog: a platform dialog might not honour the case-insensitive filter below.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilter(QStringLiteral("BIN(*.BIN)"));
    // Without QDir::CaseSensitive the dialog's model matches "*.BIN" in any letter case.
    dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);

    std::vector<std::string> paths;
    if (dialog.exec() != QDialog::Accepted) return paths;
    const QStringList chosen = dialog.selectedFiles();
    paths.reserve(static_cast<std::size_t>(chosen.size()));
    for (const QString& path : chosen) paths.push_back(path.toStdString());
    return paths;
}
