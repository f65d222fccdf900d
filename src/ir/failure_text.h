#ifndef MIBBET_IR_FAILURE_TEXT_H
#define MIBBET_IR_FAILURE_TEXT_H

#include "ir/send_frames.h"

#include <string>
#include <string_view>

// Looks up a fragment's words in the caller's language: (context, text) in
// English gives the translation. The panel passes one; the command-line
// programs speak English.
using IrTranslator = std::string (*)(const char* context, const char* text);

// The words for a failed transmission, shared by every program that sends:
// the device as typed and the system's reason, with the fix where there is
// one. One line, no program name.
std::string irFailureText(std::string_view device, const IrResult& result, IrTranslator translate = nullptr);

// The system's words for errno error (strerror), safe to call from several
// threads at once.
std::string errnoText(int error);

// Why no device was named: the same words wherever the path was typed.
std::string irEmptyPathText(IrTranslator translate = nullptr);

// Why a device path cannot be used: it does not fit the transmitter's
// buffer, and cutting it short would name another file.
std::string irPathTooLongText(IrTranslator translate = nullptr);

// text with control characters and bytes that are not UTF-8 shown as \xHH
// (and backslashes doubled), so that a typed path or word cannot drive the
// terminal it is printed on, and the result is always valid UTF-8 (a JSON
// answer or a log line can carry it).
std::string printable(std::string_view text);

// Why the user cannot write to (or read) path and how to fix it: the group that owns
// it and the usermod line when membership would help, or a udev rule for a
// device only root may use, or chmod for a file. Empty when path cannot be
// examined. A path found as a serial port is named a device whatever it is.
std::string irPermissionHint(const std::string& path, bool forReading = false, IrTranslator translate = nullptr,
                             bool knownPort = false);

// For the command-line programs, where a person finds the ports when the
// device named is none (error ENOENT under /dev): " (...)", else empty.
std::string irMissingPortHint(std::string_view device, int error);

// Why device could not be opened for reading (errno error), with the
// reading side of the permission hint.
std::string irReadFailureText(std::string_view device, int error);

#endif
