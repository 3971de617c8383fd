// The status line texts of the device link, each shown exactly as written here.
#pragma once

#include "image/LoadTexts.h"

namespace zubrel::status {

constexpr const char kSocketInitError[] = "Socket init error!!";
constexpr const char kSocketCreateError[] = "Socket create error!!";
constexpr const char kWaitingForLogin[] = "Waiting for Login...";
constexpr const char kConnectError[] = "Connect error!!";
constexpr const char kLoginError[] = "Login error!!";
constexpr const char kNoDevice[] = "No device detected!!";
constexpr const char kMultipleDevices[] =
    "Multiple devices detected, please specify target IP address!!";
constexpr const char kProgrammingAddressFormat[] = "Now Programming Address = %04X";
constexpr const char kIncorrectRom[] = "Incorrect ROM for this product!!";
constexpr const char kFlashFailed[] = "Flash programming failed!!";
constexpr const char kUnknownError[] = "Unknown error!!";
constexpr const char kSucceed[] = "Succeed !!";
constexpr const char kTransferError[] = "Transfer error!!";
using image::texts::kNoValidImage;
// RunProgramSequence shows this before any probe goes out.
constexpr const char kPasswordSettingError[] = "Password setting error!!";

}  // namespace zubrel::status
