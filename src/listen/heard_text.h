#ifndef MIBBET_LISTEN_HEARD_TEXT_H
#define MIBBET_LISTEN_HEARD_TEXT_H

#include "text/iso_time.h"
#include "listen/frame_listener.h"

#include <string>

// One line for a transmission heard, without the newline: text for a person,
// or a JSON object for a program.
std::string heardText(const HeardTransmission& heard);
std::string heardJson(const HeardTransmission& heard);

// Noise at the end, after the last transmission: "noise: N bytes", or a
// JSON object with noise_bytes alone.
std::string noiseText(std::size_t bytes);
std::string noiseJson(std::size_t bytes);


#endif
