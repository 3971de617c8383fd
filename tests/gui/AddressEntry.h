// Sets the target address the way an operator does: IP Address, type the text, OK.
#pragma once

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace zubrel::testing {

inline void EnterTargetAddress(QWidget& mainWindow, const QString& typed) {
    // The dialog is modal: answer it once it is up.
    QTimer::singleShot(0, &mainWindow, [typed] {
        QWidget* dialog = QApplication::activeModalWidget();
        QVERIFY(dialog != nullptr && dialog->objectName() == "IDD_INPUTIP");
        auto* edit = dialog->findChild<QLineEdit*>("IDC_ADDRESS_EDIT");
        edit->clear();
        QTest::keyClicks(edit, typed);
        QTest::mouseClick(dialog->findChild<QPushButton*>("IDOK"), Qt::LeftButton);
    });
    QTest::mouseClick(mainWindow.findChild<QPushButton*>("IDC_IPADDRESS"), Qt::LeftButton);
}

}  // namespace zubrel::testing
