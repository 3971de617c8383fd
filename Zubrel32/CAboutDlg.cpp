// The About box. It ends through its Quit button, Esc or its close box; opened modally over the
// main window it keeps every input from there while it is open.
#include "CAboutDlg.h"

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "DialogUnits.h"
#include "Resource.h"
#include "qtcommon/AppIcon.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    using namespace zubrel::resource;
    setObjectName(QStringLiteral("IDD_ABOUTBOX"));
    setWindowTitle(QString::fromUtf8(kAboutCaption));
    setWindowIcon(zubrel::AppIcon());
    setFont(DialogUnits::DialogFont());
    const DialogUnits units(font());

    // Template order; the group box only frames the icon and the text.
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("IDR_MAINFRAME"));
    icon->setPixmap(zubrel::AppIconPixmap(32));
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    icon->setGeometry(units.ToPixels(8, 15, 20, 20));

    auto* quit = new QPushButton(QStringLiteral("Quit"), this);
    quit->setObjectName(QStringLiteral("IDOK"));
    quit->setDefault(true);
    quit->setGeometry(units.ToPixels(45, 47, 50, 14));
    connect(quit, &QPushButton::clicked, this, &QDialog::accept);

    auto* frame = new QGroupBox(this);
    frame->setGeometry(units.ToPixels(3, 3, 130, 41));
    frame->lower();

    auto* text = new QLabel(AboutText(), this);
    text->setObjectName(QStringLiteral("IDC_ABOUT_TEXT"));
    text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    text->setFrameShape(QFrame::Box);
    text->setGeometry(units.ToPixels(33, 12, 94, 27));

    setFixedSize(units.ToPixels(136, 64));
    quit->setFocus();
}

QString CAboutDlg::AboutText() {
    return QStringLiteral("Version : 1.2 \nZubrel32 Tools\nBy the Zubrel32 team");
}
