/*
 * Turns the facts gathered from a run into an exit status and one line for the user. ResultOf
 * tests the stages in the order they happen, so the line names the earliest one that failed, and
 * it asks SignInRefusal only when a failed sign-in has no connection error to explain it.
 */
#include "app/RunResult.h"

#include "Funclib/Cloud/CSInf.h"

// Returns an empty string when neither code is known, and ResultOf then prints the bare FC_Login
// number.
std::string SignInRefusal(const RunFacts& f) {
  // The service's own code is the more precise where it came; FC_Login's mapped one otherwise.
  const std::string account = "the server refused the account " + f.user;
  // With result 7 and service code 12 this reads " (FC_Login 7, service code 12)".
  const std::string codes = " (FC_Login " + std::to_string(f.signInResult) +
                            (f.signInCoded ? ", service code " + std::to_string(f.signInCode) : std::string()) + ")";
  if (f.signInCoded) {
    switch (f.signInCode) {
      case CS_SVC_WRONG_DEVICE_LOGIN:
        return "the server refused the user " + f.user + " or the password of the device " + f.server + codes;
      case CS_SVC_UNKNOWN_DEVICE:
        return "the server knows no device " + f.server + codes;
      case CS_SVC_SESSION_REFUSED:
      case CS_SVC_SESSION_REFUSED_TOO:
      case CS_SVC_BAD_SESSION:
        return "the server refused the sign-in's session" + codes;
      default:
        // An unlisted service code falls through to the FC_Login result below.
        break;
    }
  }
  switch (f.signInResult) {
    case CS_E_WRONG_PASSWORD:
      return account + ": wrong password" + codes;
    case CS_E_UNKNOWN_USER:
      return account + ": no such user" + codes;
    case CS_E_ACCOUNT_REFUSED:
      return account + codes;
    case CS_E_REFUSED:
      return "the server refused the sign-in" + codes;
    case CS_E_UNKNOWN_DEVICE:
      return "the server knows no device " + f.server + codes;
    case CS_E_MISSING_LOGIN:
      return "the user or the password is empty" + codes;
    case CS_E_BAD_REPLY:
      return "the server called the request bad, or its reply was not understood" + codes;
    default:
      return std::string();
  }
}

RunResult ResultOf(const RunFacts& f) {
  RunResult r;
  if (!f.signInFinished) {
    r.line = "the sign-in did not finish";
  } else if (f.signInResult != 0) {
    // A connection that failed names its cause; a refusal says what the server refused.
    std::string why = !f.connection.empty() ? f.connection : SignInRefusal(f);
    r.line = "the sign-in failed" + (why.empty() ? " (FC_Login " + std::to_string(f.signInResult) + ")" : ": " + why);
  } else if (f.device.empty()) {
    r.line = "the device list names no device to show";
  } else if (!f.refusedDevice.empty() && f.refusedDevice == f.device && f.pictures == 0) {
    // Only a refusal by the device being shown, with no picture received, ends here.
    r.line = "the device " + f.device + " refused the password the server gave for it: its live view cannot open";
  } else if (f.pictures == 0) {
    r.line = "no picture of " + f.device + "'s live view came";
  } else {
    // One picture is enough for status 0; the failure branches leave the status at its default.
    r.status = 0;
    r.line = std::to_string(f.pictures) + " pictures decoded and shown in the live view of " + f.device;
  }
  if (f.signal) {
    // The shell's convention: signal 2 gives 130, even after pictures were shown.
    r.status = 128 + f.signal;
    r.line = "interrupted; " + r.line;
  }
  // Added last, so the program's name stays in front of "interrupted; ".
  r.line = "orvanta: " + r.line;
  return r;
}
