// The target address dialog. OK takes the text as typed (cut at the address limit), Cancel
// leaves the address alone; the caller rewrites the two address texts either way.
#include "CInputIP.h"

#include <QLineEdit>
#include <QPushButton>

#include "mainwindow/AddressText.h"
#include "DialogUnits.h"
#include "Resource.h"

CInputIP::CInputIP(std::string& targetAddress, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      targetAddress_(targetAddress) {
    using namespace zubrel::resource;
    setObjectName(QStringLiteral("IDD_INPUTIP"));
    setWindowTitle(QString::fromUtf8(kAddressCaption));
    setFont(DialogUnits::DialogFont());
    const DialogUnits units(font());

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("IDOK"));
    ok->setDefault(true);
    ok->setGeometry(units.ToPixels(8, 27, 32, 10));
    connect(ok, &QPushButton::clicked, this, &CInputIP::accept);

    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("IDCANCEL"));
    cancel->setGeometry(units.ToPixels(55, 26, 33, 11));
    connect(cancel, &QPushButton::clicked, this, &CInputIP::reject);

    edit_ = new QLineEdit(QString::fromStdString(targetAddress_), this);
    edit_->setObjectName(QStringLiteral("IDC_ADDRESS_EDIT"));
    edit_->setGeometry(units.ToPixels(7, 8, 82, 13));
    // Enter in the edit reaches the dialog, which presses its default button, OK.

    setTabOrder(ok, cancel);
    setTabOrder(cancel, edit_);
    setFixedSize(units.ToPixels(97, 42));
    ok->setFocus();
}

int CInputIP::exec() {
    closedByButton_ = false;
    const int result = QDialog::exec();
    if (!closedByButton_) TakeEditText();
    return result;
}

void CInputIP::accept() {
    TakeEditText();
    closedByButton_ = true;
    QDialog::accept();
}

void CInputIP::reject() {
    closedByButton_ = true;
    QDialog::reject();
}

void CInputIP::TakeEditText() {
    targetAddress_ = zubrel::CutToTargetAddressLimit(edit_->text().toStdString());
}
